# A screen module that asks for the window's library: quorvel_screen must stop the configuration.
include(${CMAKE_CURRENT_LIST_DIR}/../QuorvelModule.cmake)
quorvel_screen(probe_bad SOURCES probe_bad.cpp DEPS ui config mainwindow)

# Helpers shared by every module's CMakeLists.txt.
#
# Headers are included as "<module>/<header>.h": a module's include root is the folder above it.

# Adds every direct sub-folder of the current folder that has a CMakeLists.txt.
function(quorvel_add_present_subdirectories)
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# quorvel_library(NAME SOURCES a.cpp ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...] [QT])
# One shared library named after the deliverable.
function(quorvel_library name)
  cmake_parse_arguments(ARG "QT" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    message(STATUS "${name}: no sources yet, not built")
    return()
  endif()
  add_library(${name} SHARED ${ARG_SOURCES})
  get_filename_component(parent ${CMAKE_CURRENT_SOURCE_DIR} DIRECTORY)
  target_include_directories(${name} PUBLIC ${parent})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  if(ARG_QT)
    set_target_properties(${name} PROPERTIES AUTOMOC ON)
  endif()
endfunction()

# quorvel_gtest(NAME SOURCES ... DEPS ...): a GoogleTest executable registered with ctest.
function(quorvel_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    QUORVEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    QUORVEL_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}"
    QUORVEL_ASSETS_DIR="${QUORVEL_ASSETS_DIR}")
  add_dependencies(${name} quorvel_assets)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" TIMEOUT 300)
endfunction()

# quorvel_qtest(NAME SOURCES ... DEPS ...): a QtTest executable registered with ctest.
function(quorvel_qtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES AUTOMOC ON)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} testkit Qt6::Test Qt6::Widgets)
  target_compile_definitions(${name} PRIVATE
    QUORVEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    QUORVEL_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}"
    QUORVEL_ASSETS_DIR="${QUORVEL_ASSETS_DIR}"
    QUORVEL_SCREENS_DIR="${QUORVEL_SCREENS_DIR}")
  add_dependencies(${name} quorvel_assets)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" TIMEOUT 600)
endfunction()

# quorvel_screen(NAME SOURCES ... DEPS ...): a screen module, a Qt plugin placed in the app's screens folder.
# A screen links ui and the core libraries only; it reaches the editor through the page's hand-offs
# and its refresh callback, never through the window's own library.
function(quorvel_screen name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  foreach(dep ${ARG_DEPS})
    if(dep STREQUAL "mainwindow" OR dep STREQUAL "quorvel")
      message(FATAL_ERROR "screen ${name}: a screen module may not link ${dep}; use ui and the core libraries")
    endif()
  endforeach()
  add_library(${name} MODULE ${ARG_SOURCES})
  get_filename_component(parent ${CMAKE_CURRENT_SOURCE_DIR} DIRECTORY)
  target_include_directories(${name} PUBLIC ${parent})
  set_target_properties(${name} PROPERTIES AUTOMOC ON PREFIX ""
    LIBRARY_OUTPUT_DIRECTORY ${QUORVEL_SCREENS_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()

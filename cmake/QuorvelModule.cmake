# Helpers shared by every module's CMakeLists.txt.
#
# Headers are included as "<module>/<header>.h": a module's include root is the folder above it.
#
# Installation (`cmake --install`): the programs go to <prefix>/bin, our shared libraries to
# <prefix>/lib/quorvel, the screen modules to <prefix>/bin/screens (beside the program, where it
# looks for them) and the assets to <prefix>/share/quorvel/assets. Each installed file finds the
# libraries it needs through its own RUNPATH, relative to where it lies.
set(QUORVEL_INSTALL_LIBDIR lib/quorvel)
set(QUORVEL_INSTALL_SCREENSDIR bin/screens)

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
  # The libraries under testing/ serve the tests only and are not installed.
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT rel MATCHES "^testing(/|$)")
    quorvel_install_library(${name})
  endif()
endfunction()

# quorvel_install_library(NAME): installs a shared library beside the others, finding them through $ORIGIN.
function(quorvel_install_library name)
  set_target_properties(${name} PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS ${name} LIBRARY DESTINATION ${QUORVEL_INSTALL_LIBDIR})
endfunction()

# quorvel_install_program(NAME): installs a program into bin, finding our libraries in lib/quorvel.
function(quorvel_install_program name)
  set_target_properties(${name} PROPERTIES INSTALL_RPATH "$ORIGIN/../${QUORVEL_INSTALL_LIBDIR}")
  install(TARGETS ${name} RUNTIME DESTINATION bin)
endfunction()

# Every test runs in the locale a lab's desktop runs in, where the C library writes 1.5 as "1,5":
# ctest gives each test QUORVEL_TEST_LOCALE and each test program switches to it before main, as the
# window's toolkit does (testing/user_locale). The test command makes the locale
# (scripts/setup.sh --tests). The store, document and format tests run once more in "C"
# (quorvel_gtest_in_c_locale).
set(QUORVEL_TEST_LOCALE uk_UA.UTF-8 CACHE STRING "The locale every test runs in")

# quorvel_test_timeout(VAR SECONDS): in VAR, the limit of a test that takes at most SECONDS in a plain
# build, scaled for a sanitizer build (QUORVEL_TEST_TIME_SCALE).
function(quorvel_test_timeout var seconds)
  math(EXPR scaled "${seconds} * ${QUORVEL_TEST_TIME_SCALE}")
  set(${var} ${scaled} PARENT_SCOPE)
endfunction()

# The environment of a test run in LOCALE.
function(_quorvel_test_environment out locale)
  set(${out} LANG=${locale} LC_ALL=${locale} PARENT_SCOPE)
endfunction()

# quorvel_test_in_user_locale(TEST...): the tests (of add_test in this folder) run in QUORVEL_TEST_LOCALE.
function(quorvel_test_in_user_locale)
  _quorvel_test_environment(environment ${QUORVEL_TEST_LOCALE})
  set_property(TEST ${ARGN} APPEND PROPERTY ENVIRONMENT ${environment})
endfunction()

# The tests of one gtest_discover_tests call, listed in the variable LIST when ctest runs, get the
# environment of LOCALE (with the offscreen platform): the call's own PROPERTIES cannot carry a list
# of variables.
function(_quorvel_discovered_tests_locale list locale)
  _quorvel_test_environment(environment ${locale})
  list(PREPEND environment QT_QPA_PLATFORM=offscreen)
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${list}_environment.cmake)
  file(WRITE ${script} "if(${list})\n  set_tests_properties(\${${list}} PROPERTIES ENVIRONMENT \"${environment}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()

# Without QUORVEL_TESTS a test's name still stands for a target, so that a module's own lines about
# its tests (a dependency, a definition, an include folder) need no guard of their own: a placeholder
# left out of the build, which fails with the reason when it is asked for by name.
function(_quorvel_test_placeholder name)
  set(source ${CMAKE_BINARY_DIR}/quorvel_test_placeholder.cpp)
  file(CONFIGURE OUTPUT ${source}
    CONTENT "#error \"this build has no tests: configure it with -DQUORVEL_TESTS=ON\"\n")
  add_executable(${name} EXCLUDE_FROM_ALL ${source})
  set_target_properties(${name} PROPERTIES QUORVEL_TEST_CODE TRUE)
endfunction()

# quorvel_gtest(NAME SOURCES ... DEPS ...): a GoogleTest executable registered with ctest.
function(quorvel_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT QUORVEL_TESTS)
    _quorvel_test_placeholder(${name})
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES QUORVEL_TEST_CODE TRUE)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main user_locale)
  target_compile_definitions(${name} PRIVATE
    QUORVEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    QUORVEL_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}"
    QUORVEL_ASSETS_DIR="${QUORVEL_ASSETS_DIR}")
  add_dependencies(${name} quorvel_assets)
  quorvel_test_timeout(timeout 300)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    TEST_LIST ${name}_TESTS
    PROPERTIES TIMEOUT ${timeout})
  _quorvel_discovered_tests_locale(${name}_TESTS ${QUORVEL_TEST_LOCALE})
endfunction()

# quorvel_gtest_in_c_locale(NAME): the tests of the GoogleTest program NAME run once more in the "C"
# locale, named with the prefix "C_locale.".
function(quorvel_gtest_in_c_locale name)
  if(NOT QUORVEL_TESTS)
    return()
  endif()
  quorvel_test_timeout(timeout 300)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    TEST_PREFIX C_locale.
    TEST_LIST ${name}_C_LOCALE_TESTS
    PROPERTIES TIMEOUT ${timeout})
  _quorvel_discovered_tests_locale(${name}_C_LOCALE_TESTS C)
endfunction()

# The limit of one entry of a test run over a real bus (a whole program, or a part of one): a bus
# test waits for what a screen reader in another process hears, each step many times a plain
# test's, and a program whose entry grows past half of it on a loaded machine is given PARTS.
set(QUORVEL_BUS_PART_SECONDS 900)

# A QtTest executable of NAME with its sources and libraries; the callers register how it runs.
function(_quorvel_qt_test_target name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;DEFINES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES AUTOMOC ON QUORVEL_TEST_CODE TRUE)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} testkit Qt6::Test Qt6::Widgets user_locale)
  target_compile_definitions(${name} PRIVATE
    QUORVEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    QUORVEL_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}"
    QUORVEL_ASSETS_DIR="${QUORVEL_ASSETS_DIR}"
    QUORVEL_SCREENS_DIR="${QUORVEL_SCREENS_DIR}"
    ${ARG_DEFINES})
  add_dependencies(${name} quorvel_assets)
endfunction()

# The ctest entries of the QtTest program TARGET, run through LAUNCHER... (a command and its
# arguments before the program's path; none for a plain run), with a limit of SECONDS each. With
# PARTS of 2 or more, the program's test functions are run in PARTS entries ENTRY_partIofPARTS, each
# a run of them in the order they are written (cmake/qtest_part.py): a long program's entries then
# run beside one another and each has a limit of its own. Otherwise one entry ENTRY runs them all.
# The entries' names are left in the variable ENTRY_ENTRIES.
function(_quorvel_qtest_entries entry target parts seconds)
  set(launcher ${ARGN})
  if(parts AND parts GREATER 1)
    set(names)
    foreach(part RANGE 1 ${parts})
      set(part_name ${entry}_part${part}of${parts})
      add_test(NAME ${part_name} COMMAND ${launcher} /usr/bin/python3 ${CMAKE_SOURCE_DIR}/cmake/qtest_part.py
        ${part} ${parts} $<TARGET_FILE:${target}>)
      list(APPEND names ${part_name})
    endforeach()
  else()
    set(names ${entry})
    add_test(NAME ${entry} COMMAND ${launcher} $<TARGET_FILE:${target}>)
  endif()
  quorvel_test_timeout(timeout ${seconds})
  set_tests_properties(${names} PROPERTIES TIMEOUT ${timeout})
  quorvel_test_in_user_locale(${names})
  set(${entry}_ENTRIES ${names} PARENT_SCOPE)
endfunction()

# quorvel_qtest(NAME SOURCES ... DEPS ... [PARTS N]): a QtTest executable registered with ctest (in N
# entries of its test functions with PARTS; see _quorvel_qtest_entries).
function(quorvel_qtest name)
  cmake_parse_arguments(ARG "" "PARTS" "SOURCES;DEPS" ${ARGN})
  if(NOT QUORVEL_TESTS)
    _quorvel_test_placeholder(${name})
    return()
  endif()
  _quorvel_qt_test_target(${name} SOURCES ${ARG_SOURCES} DEPS ${ARG_DEPS})
  _quorvel_qtest_entries(${name} ${name} "${ARG_PARTS}" 600)
  set_property(TEST ${${name}_ENTRIES} APPEND PROPERTY ENVIRONMENT QT_QPA_PLATFORM=offscreen)
endfunction()

# quorvel_atspi_test(NAME SOURCES ... DEPS ... [PARTS N] [WINDOW_MANAGER_TOO]): a QtTest executable
# run inside its own bus session (testing/atspi), in N entries of its test functions with PARTS (each
# in a session of its own). WINDOW_MANAGER_TOO runs it once more on a desktop with a window manager,
# as NAME_window_manager (see quorvel_qtest_on_bus). The test finds the screen reader's client
# through QUORVEL_ATSPI_DIR.
function(quorvel_atspi_test name)
  cmake_parse_arguments(ARG "WINDOW_MANAGER_TOO" "PARTS" "SOURCES;DEPS" ${ARGN})
  if(NOT QUORVEL_TESTS)
    _quorvel_test_placeholder(${name})
    return()
  endif()
  set(atspi_dir ${CMAKE_SOURCE_DIR}/testing/atspi)
  _quorvel_qt_test_target(${name} SOURCES ${ARG_SOURCES} DEPS ${ARG_DEPS}
    DEFINES QUORVEL_ATSPI_DIR="${atspi_dir}")
  _quorvel_qtest_entries(${name} ${name} "${ARG_PARTS}" ${QUORVEL_BUS_PART_SECONDS}
    /usr/bin/python3 ${atspi_dir}/atspi_session.py)
  if(ARG_WINDOW_MANAGER_TOO)
    _quorvel_qtest_entries(${name}_window_manager ${name} "${ARG_PARTS}" ${QUORVEL_BUS_PART_SECONDS}
      /usr/bin/python3 ${atspi_dir}/atspi_session.py --window-manager)
  endif()
endfunction()

# quorvel_qtest_on_bus(NAME): the QtTest NAME (of quorvel_qtest) run once more inside its own bus
# session on a desktop with a window manager, as a user's, as NAME_bus_window_manager, where it also
# asks the screen reader's client (testkit/atspi_bus.h); its plain run stays as it is. Without a window
# manager the window's getting the keyboard back as a popup closes is left to the X server's timing
# (now and then a pick by the mouse was followed by nothing heard), so the run is made where a user is.
#
# quorvel_qtest_on_bus(NAME [PARTS N]): in N entries of its test functions with PARTS.
function(quorvel_qtest_on_bus name)
  cmake_parse_arguments(ARG "" "PARTS" "" ${ARGN})
  if(NOT QUORVEL_TESTS)
    return()
  endif()
  set(atspi_dir ${CMAKE_SOURCE_DIR}/testing/atspi)
  target_compile_definitions(${name} PRIVATE QUORVEL_ATSPI_DIR="${atspi_dir}")
  _quorvel_qtest_entries(${name}_bus_window_manager ${name} "${ARG_PARTS}" ${QUORVEL_BUS_PART_SECONDS}
    /usr/bin/python3 ${atspi_dir}/atspi_session.py --window-manager)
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
  set_target_properties(${name} PROPERTIES INSTALL_RPATH "$ORIGIN/../../${QUORVEL_INSTALL_LIBDIR}")
  install(TARGETS ${name} LIBRARY DESTINATION ${QUORVEL_INSTALL_SCREENSDIR})
endfunction()

# quorvel_screen_module(NAME
#     CORE sources... [CORE_DEPS ...] [CORE_PRIVATE_DEPS ...]
#     VIEW sources... [VIEW_DEPS ...]
#     [PLUGIN source]
#     [CORE_TESTS sources... [CORE_TEST_DEPS ...]]
#     [VIEW_TESTS sources... [VIEW_TEST_DEPS ...]])
# One screen in its folder screens/NAME (core/, view/, plugin/, tests/):
#   NAME_core       the rules and the store work without a widget, a shared library (installed);
#   NAME_view       the widgets, a static library that the module, the view tests and the
#                   screen's benchmark share;
#   NAME            the screen module the program loads (installed; PLUGIN defaults to
#                   plugin/NAME_plugin.cpp);
#   test_NAME_core  GoogleTest over the core; test_NAME_view  QtTest over the view, with the module
#                   built beside it.
# Headers are included as "NAME/core/x.h" and "NAME/view/x.h".
function(quorvel_screen_module name)
  cmake_parse_arguments(ARG "" "PLUGIN"
    "CORE;CORE_DEPS;CORE_PRIVATE_DEPS;VIEW;VIEW_DEPS;CORE_TESTS;CORE_TEST_DEPS;VIEW_TESTS;VIEW_TEST_DEPS" ${ARGN})
  if(NOT ARG_PLUGIN)
    set(ARG_PLUGIN plugin/${name}_plugin.cpp)
  endif()
  quorvel_library(${name}_core SOURCES ${ARG_CORE} PUBLIC_DEPS ${ARG_CORE_DEPS} PRIVATE_DEPS ${ARG_CORE_PRIVATE_DEPS})

  add_library(${name}_view STATIC ${ARG_VIEW})
  get_filename_component(parent ${CMAKE_CURRENT_SOURCE_DIR} DIRECTORY)
  target_include_directories(${name}_view PUBLIC ${parent})
  set_target_properties(${name}_view PROPERTIES AUTOMOC ON POSITION_INDEPENDENT_CODE ON)
  target_link_libraries(${name}_view PUBLIC ${name}_core ui Qt6::Widgets ${ARG_VIEW_DEPS})

  quorvel_screen(${name} SOURCES ${ARG_PLUGIN} DEPS ${name}_view)

  if(ARG_CORE_TESTS)
    quorvel_gtest(test_${name}_core SOURCES ${ARG_CORE_TESTS} DEPS ${name}_core ${ARG_CORE_TEST_DEPS})
  endif()
  if(ARG_VIEW_TESTS)
    quorvel_qtest(test_${name}_view SOURCES ${ARG_VIEW_TESTS} DEPS ${name}_view ${ARG_VIEW_TEST_DEPS})
    add_dependencies(test_${name}_view ${name})
  endif()
endfunction()

# A second workstation for a read-then-write test: the helper program NAME built from SOURCE and
# linked with DEPS, which the test TEST starts as a process of its own. The test finds it through
# the definition DEFINE (its path) and the shared workstation headers.
function(quorvel_test_worker name)
  cmake_parse_arguments(ARG "" "TEST;SOURCE;DEFINE" "DEPS" ${ARGN})
  if(NOT QUORVEL_TESTS)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCE})
  set_target_properties(${name} PROPERTIES QUORVEL_TEST_CODE TRUE)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} user_locale)
  add_dependencies(${ARG_TEST} ${name})
  target_compile_definitions(${ARG_TEST} PRIVATE ${ARG_DEFINE}="$<TARGET_FILE:${name}>")
  target_include_directories(${ARG_TEST} PRIVATE ${CMAKE_SOURCE_DIR}/server/server/tests
    ${CMAKE_SOURCE_DIR}/data/casestore/tests)
endfunction()

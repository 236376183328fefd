# The dependency rules between the folders, checked by a test on the link libraries of every
# target: nothing under foundation/, data/, mail/, importer/, server/ or invoicing/ links Qt
# Widgets (directly or through another of our libraries), and a screen module under screens/
# links only ui and the core libraries. Included last by the top-level CMakeLists.txt, when every target
# exists (after BuildRules.cmake, whose quorvel_targets_below it uses).

quorvel_targets_below(${CMAKE_SOURCE_DIR} _quorvel_all_targets)
set(_graph "# Written at configure time: each target's folder, kind and link libraries.\n")
set(_names)
foreach(target ${_quorvel_all_targets})
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "UTILITY")
    continue()
  endif()
  get_target_property(dir ${target} SOURCE_DIR)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${dir})
  set(links)
  foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
    get_target_property(value ${target} ${property})
    if(value)
      list(APPEND links ${value})
    endif()
  endforeach()
  # $<LINK_ONLY:x> and similar wrappers: the library inside counts.
  list(TRANSFORM links REPLACE "^\\$<[A-Z_]+:(.*)>$" "\\1")
  list(REMOVE_DUPLICATES links)
  list(APPEND _names ${target})
  # A test's helper program (a worker a test starts) is test code wherever its folder is.
  get_target_property(test_code ${target} QUORVEL_TEST_CODE)
  if(NOT test_code)
    set(test_code FALSE)
  endif()
  string(APPEND _graph "set(QV_${target}_DIR \"${rel}\")\nset(QV_${target}_TYPE ${type})\n"
                       "set(QV_${target}_LINKS \"${links}\")\nset(QV_${target}_TEST_CODE ${test_code})\n")
endforeach()
string(APPEND _graph "set(QV_TARGETS \"${_names}\")\n")
file(WRITE ${CMAKE_BINARY_DIR}/link_graph.cmake "${_graph}")

add_test(NAME link_boundaries
  COMMAND ${CMAKE_COMMAND} -DGRAPH=${CMAKE_BINARY_DIR}/link_graph.cmake
          -P ${CMAKE_SOURCE_DIR}/cmake/check_link_boundaries.cmake)
# The check itself, on a small graph that breaks both rules (and keeps them elsewhere, a screen
# linking its own view library): it must name exactly its four faults.
add_test(NAME link_boundaries_finds_faults
  COMMAND ${CMAKE_COMMAND} -DGRAPH=${CMAKE_SOURCE_DIR}/cmake/tests/link_graph_with_faults.cmake
          -P ${CMAKE_SOURCE_DIR}/cmake/check_link_boundaries.cmake)
set_tests_properties(link_boundaries_finds_faults PROPERTIES
  PASS_REGULAR_EXPRESSION "bad_core \\(data/bad_core\\): links Qt6::Widgets through mid_core.*bad_screen \\(screens/bad_screen\\): links mainwindow.*bad_screen \\(screens/bad_screen\\): links good_screen_view.*4 link rule")
# quorvel_screen itself refuses a screen that asks for the window's library.
add_test(NAME screen_may_not_link_mainwindow
  COMMAND ${CMAKE_COMMAND} -P ${CMAKE_SOURCE_DIR}/cmake/tests/screen_asks_for_mainwindow.cmake)
set_tests_properties(screen_may_not_link_mainwindow PROPERTIES
  PASS_REGULAR_EXPRESSION "screen probe_bad: a screen module may not link mainwindow")
quorvel_test_in_user_locale(link_boundaries link_boundaries_finds_faults screen_may_not_link_mainwindow)

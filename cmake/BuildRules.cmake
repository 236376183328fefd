# Rules over every target of the tree, applied once all of them exist (included last by the
# top-level CMakeLists.txt, so that targets added by any module follow them without a line of
# their own):
# - without QUORVEL_TESTS, a target built from a tests/ folder only (a test's helper program or
#   probe module) is left out of the build;
# - with QUORVEL_WERROR, a warning in the program's own code (not in a test, a test library, a
#   benchmark or a fuzz target) fails its build;
# - with QUORVEL_TESTS, the target quorvel_tests builds what the tests run: everything but the
#   benchmarks and the tools (scripts/sanitize.sh builds only that);
# - the test programs and their helper programs are compiled with -Og instead of the build type's
#   optimisation (not in a Debug build): their own code is cases, fixtures and waits, whose speed
#   no test measures, and -O2 took about 70% more compile time for them (the sources of the test
#   programs are more than half of the build's). The libraries, modules and programs they test, the
#   test libraries (testing/*, but for its test programs), the benchmarks and the fuzz targets keep it.

# All targets defined in `dir` and below.
function(quorvel_targets_below dir out)
  get_property(found DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    quorvel_targets_below(${sub} more)
    list(APPEND found ${more})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# TRUE when every source of `target` lies in a tests/ folder.
function(_quorvel_built_from_tests target out)
  set(${out} FALSE PARENT_SCOPE)
  get_target_property(dir ${target} SOURCE_DIR)
  get_target_property(sources ${target} SOURCES)
  if(NOT sources)
    return()
  endif()
  foreach(source ${sources})
    if(NOT IS_ABSOLUTE "${source}")
      set(source "${dir}/${source}")
    endif()
    if(NOT source MATCHES "/tests/")
      return()
    endif()
  endforeach()
  set(${out} TRUE PARENT_SCOPE)
endfunction()

quorvel_targets_below(${CMAKE_SOURCE_DIR} _quorvel_every_target)
if(QUORVEL_TESTS)
  add_custom_target(quorvel_tests)
endif()
foreach(target ${_quorvel_every_target})
  get_target_property(type ${target} TYPE)
  get_target_property(dir ${target} SOURCE_DIR)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${dir})
  get_target_property(excluded ${target} EXCLUDE_FROM_ALL)
  if(QUORVEL_TESTS AND NOT type STREQUAL "INTERFACE_LIBRARY" AND NOT excluded
     AND NOT rel MATCHES "^(bench|tools)(/|$)")
    add_dependencies(quorvel_tests ${target})
  endif()
  if(NOT type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY|STATIC_LIBRARY|OBJECT_LIBRARY)$")
    continue()
  endif()
  get_target_property(test_code ${target} QUORVEL_TEST_CODE)
  _quorvel_built_from_tests(${target} from_tests)
  if(test_code OR from_tests OR rel MATCHES "^(testing|bench|fuzz)(/|$)")
    if((test_code OR from_tests) AND NOT rel MATCHES "^(bench|fuzz)(/|$)")
      target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-Og>)
    endif()
    if(NOT QUORVEL_TESTS)
      set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL TRUE)
    endif()
  elseif(QUORVEL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endforeach()

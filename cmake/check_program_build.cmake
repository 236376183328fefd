# cmake -DSOURCE=<tree> -DWORK=<dir> -DNINJA=<ninja> -P check_program_build.cmake
# Configures the tree as the run command does (QUORVEL_TESTS off) in WORK, with GoogleTest made
# unfindable, and fails with one line for each source of a test, a test library, a benchmark, a
# fuzz target or a tool that its build would compile, and for each test-only library it would use.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK})
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK} -G Ninja -DCMAKE_MAKE_PROGRAM=${NINJA}
          -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_TESTS=OFF -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the program's build does not configure without GoogleTest:\n${err}")
endif()
execute_process(COMMAND ${NINJA} -C ${WORK} -t commands all
  RESULT_VARIABLE status OUTPUT_VARIABLE commands ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "ninja -t commands failed: ${err}")
endif()
file(REMOVE_RECURSE ${WORK})

string(REPLACE "${SOURCE}/" "<src>/" commands "${commands}")
string(REPLACE ";" "," commands "${commands}")
string(REPLACE "\n" ";" commands "${commands}")
set(faults 0)
set(compiled 0)
foreach(command ${commands})
  if(command MATCHES " -c (<src>/[^ ]+)")
    set(source ${CMAKE_MATCH_1})
    math(EXPR compiled "${compiled} + 1")
    if(source MATCHES "^<src>/(testing|bench|fuzz|tools)/" OR source MATCHES "/tests/")
      message("compiled for the program: ${source}")
      math(EXPR faults "${faults} + 1")
    endif()
  endif()
  if(command MATCHES "(gtest|gmock|httplib|Qt6Test|QtTest)")
    message("a test-only library in the program's build: ${CMAKE_MATCH_1}")
    math(EXPR faults "${faults} + 1")
  endif()
endforeach()
# The check sees the build at all: the program and its server are in it.
foreach(program bin/quorvel bin/quorvel-server)
  string(FIND "${commands}" "-o ${program} " at)
  if(at EQUAL -1)
    message("not built for the program: ${program}")
    math(EXPR faults "${faults} + 1")
  endif()
endforeach()
if(faults GREATER 0)
  message(FATAL_ERROR "${faults} fault(s) in the program's build")
endif()
message("the program's build compiles ${compiled} sources, none of them test code")

# Helpers shared by the library, program and test folders.

# trv_add_library(<name> DEPS <libraries...>)
# A static library made of every .cpp file in its folder and subfolders, except the
# platform folder (win32/ or linux/) of the other target.
function(trv_add_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} *.cpp)
  if(WIN32)
    list(FILTER sources EXCLUDE REGEX "(^|/)linux/")
  else()
    list(FILTER sources EXCLUDE REGEX "(^|/)win32/")
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/include
                                     PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY TRV_LIBRARIES ${name})
endfunction()

# trv_add_gtest(<name> SOURCES <files...> DEPS <libraries...>)
# A GoogleTest program whose tests CTest discovers when it runs (under Wine for Windows).
function(trv_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 NO_PRETTY_VALUES
                       PROPERTIES TIMEOUT 300 ENVIRONMENT "${TRV_TEST_ENVIRONMENT}")
endfunction()

# trv_add_program_test(<name> <script.py> [args...])
# A black-box test: a Python script that starts the real programs. It is told the
# build folder and, for the Windows target, the emulator that runs the programs.
#
# Each script also gets a block of loopback ports of its own (--port-base): the
# scripts pick ports for the agents and fake servers they start before those bind
# them, so two scripts running at once must never draw from the same ports. The
# native, sanitizer and Windows suites, which the test command runs side by side,
# have separate ranges: TRV_TEST_PORT_BASE + 4000 * suite + 100 * script. The base
# is 20000 (all ports below 32000, under the kernel's ephemeral range); a second
# checkout that runs its tests at the same time on the same machine is configured
# with another base (8000 keeps it below 20000).
set(TRV_TEST_PORT_BASE 20000 CACHE STRING "First loopback port of the black-box tests' port blocks")
function(trv_add_program_test name script)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  get_property(index GLOBAL PROPERTY TRV_PROGRAM_TEST_COUNT)
  if(NOT index)
    set(index 0)
  endif()
  math(EXPR next "${index} + 1")
  set_property(GLOBAL PROPERTY TRV_PROGRAM_TEST_COUNT ${next})
  if(index GREATER_EQUAL 40)
    message(FATAL_ERROR "more than 40 black-box test scripts: widen the port blocks in trv_add_program_test")
  endif()
  if(WIN32)
    set(suite 2)
  elseif(TRV_SANITIZE)
    set(suite 1)
  else()
    set(suite 0)
  endif()
  math(EXPR port_base "${TRV_TEST_PORT_BASE} + 4000 * ${suite} + 100 * ${index}")
  add_test(NAME ${name}
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/${script}
                   --bin-dir $<TARGET_FILE_DIR:tarvos_agentd>
                   --exe-suffix "${CMAKE_EXECUTABLE_SUFFIX}"
                   --emulator "${CMAKE_CROSSCOMPILING_EMULATOR}"
                   --port-base ${port_base}
                   ${ARGN})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600 ENVIRONMENT "${TRV_TEST_ENVIRONMENT}")
endfunction()

# The programs carry the C++ runtime on Linux, as they do on Windows: an agent that
# runs all the time then maps only the part of it that it uses, which keeps its
# resident memory about a megabyte smaller. Sanitizer and fuzzing builds keep the
# shared runtime that their instrumentation expects.
function(trv_use_static_cxx_runtime target)
  if(NOT WIN32 AND NOT TRV_SANITIZE AND NOT TRV_FUZZ)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()

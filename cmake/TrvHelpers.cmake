# Helpers shared by the library, program and test folders.

# trv_add_library(<name> SOURCES <portable sources...> [PLATFORM_SOURCES <files in win32/ or linux/...>]
#                 [DEPS <libraries...>])
# A static library whose platform files are taken from the folder of the target
# platform: PLATFORM_SOURCES names them without the folder.
function(trv_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PLATFORM_SOURCES;DEPS" ${ARGN})
  set(platform_files)
  foreach(file IN LISTS ARG_PLATFORM_SOURCES)
    list(APPEND platform_files ${TRV_PLATFORM}/${file})
  endforeach()
  add_library(${name} STATIC ${ARG_SOURCES} ${platform_files})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/include
                                     PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# trv_add_gtest(<name> SOURCES <files...> DEPS <libraries...>)
# A GoogleTest program whose tests CTest discovers when it runs (under Wine for Windows).
function(trv_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       PROPERTIES TIMEOUT 300 ENVIRONMENT "${TRV_TEST_ENVIRONMENT}")
endfunction()

# trv_add_program_test(<name> <script.py> [args...])
# A black-box test: a Python script that starts the real programs. It is told the
# build folder and, for the Windows target, the emulator that runs the programs.
function(trv_add_program_test name script)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_test(NAME ${name}
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/${script}
                   --bin-dir $<TARGET_FILE_DIR:tarvos_agentd>
                   --exe-suffix "${CMAKE_EXECUTABLE_SUFFIX}"
                   --emulator "${CMAKE_CROSSCOMPILING_EMULATOR}"
                   ${ARGN})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600 ENVIRONMENT "${TRV_TEST_ENVIRONMENT}")
endfunction()

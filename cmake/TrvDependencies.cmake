# Third-party libraries. Linux takes them from the system; Windows takes the
# cross-built copies that scripts/build-windows-deps.sh caches in the build tree.

set(TRV_TEST_ENVIRONMENT "WINEDEBUG=-all")
if(TRV_SANITIZE)
  list(APPEND TRV_TEST_ENVIRONMENT "ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1"
                                   "UBSAN_OPTIONS=print_stacktrace=1")
endif()

if(WIN32 AND TRV_TESTS AND NOT TRV_FUZZ AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  # Without an emulator CTest would run the .exe test programs as shell scripts.
  message(FATAL_ERROR "No emulator for the Windows tests: the 'wine' command was not found. "
                      "Install Debian's 'wine' package (scripts/install-deps.sh does), "
                      "or configure with -DTRV_TESTS=OFF to build without tests.")
endif()

if(WIN32)
  set(TRV_WINDOWS_DEPS "${CMAKE_BINARY_DIR}/../windows-deps/prefix" CACHE PATH
      "Prefix of the cross-built mbed TLS, TRE and SQLite")
  get_filename_component(TRV_WINDOWS_DEPS "${TRV_WINDOWS_DEPS}" ABSOLUTE)
  if(NOT EXISTS "${TRV_WINDOWS_DEPS}/lib/libmbedtls.a")
    message(FATAL_ERROR "mbed TLS for Windows not found in ${TRV_WINDOWS_DEPS}; run scripts/build-windows-deps.sh")
  endif()

  add_library(trv_mbedtls INTERFACE)
  target_include_directories(trv_mbedtls SYSTEM INTERFACE "${TRV_WINDOWS_DEPS}/include")
  target_link_libraries(trv_mbedtls INTERFACE
    "${TRV_WINDOWS_DEPS}/lib/libmbedtls.a" "${TRV_WINDOWS_DEPS}/lib/libmbedx509.a"
    "${TRV_WINDOWS_DEPS}/lib/libmbedcrypto.a" ws2_32 bcrypt advapi32)

  add_library(trv_regex INTERFACE)
  target_include_directories(trv_regex SYSTEM INTERFACE "${TRV_WINDOWS_DEPS}/include")
  target_link_libraries(trv_regex INTERFACE "${TRV_WINDOWS_DEPS}/lib/libtre.a")

  if(NOT EXISTS "${TRV_WINDOWS_DEPS}/lib/libsqlite3.a")
    message(FATAL_ERROR "SQLite for Windows not found in ${TRV_WINDOWS_DEPS}; run scripts/build-windows-deps.sh")
  endif()
  add_library(trv_sqlite INTERFACE)
  target_include_directories(trv_sqlite SYSTEM INTERFACE "${TRV_WINDOWS_DEPS}/include")
  target_link_libraries(trv_sqlite INTERFACE "${TRV_WINDOWS_DEPS}/lib/libsqlite3.a")

  # zlib, for compressed replies of the metrics endpoint.
  add_library(trv_zlib INTERFACE)
  if(EXISTS "${TRV_WINDOWS_DEPS}/lib/libz.a")
    target_include_directories(trv_zlib SYSTEM INTERFACE "${TRV_WINDOWS_DEPS}/include")
    target_link_libraries(trv_zlib INTERFACE "${TRV_WINDOWS_DEPS}/lib/libz.a")
  else()
    message(FATAL_ERROR "zlib for Windows not found in ${TRV_WINDOWS_DEPS}; run scripts/build-windows-deps.sh")
  endif()

  # GoogleTest is built from the Debian sources with the cross compiler.
  set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  if(NOT TARGET GTest::gtest_main)
    add_library(GTest::gtest_main ALIAS gtest_main)
    add_library(GTest::gtest ALIAS gtest)
  endif()
else()
  find_path(MBEDTLS_INCLUDE_DIR mbedtls/ssl.h REQUIRED)
  find_library(MBEDTLS_LIB mbedtls REQUIRED)
  find_library(MBEDX509_LIB mbedx509 REQUIRED)
  find_library(MBEDCRYPTO_LIB mbedcrypto REQUIRED)
  add_library(trv_mbedtls INTERFACE)
  target_include_directories(trv_mbedtls SYSTEM INTERFACE "${MBEDTLS_INCLUDE_DIR}")
  target_link_libraries(trv_mbedtls INTERFACE ${MBEDTLS_LIB} ${MBEDX509_LIB} ${MBEDCRYPTO_LIB})

  # TRE, as on Windows: one matcher and one set of semantics on both targets.
  find_path(TRE_INCLUDE_DIR tre/regex.h REQUIRED)
  find_library(TRE_LIB tre REQUIRED)
  add_library(trv_regex INTERFACE)
  target_include_directories(trv_regex SYSTEM INTERFACE "${TRE_INCLUDE_DIR}")
  target_link_libraries(trv_regex INTERFACE ${TRE_LIB})

  find_path(SQLITE3_INCLUDE_DIR sqlite3.h REQUIRED)
  find_library(SQLITE3_LIB sqlite3 REQUIRED)
  add_library(trv_sqlite INTERFACE)
  target_include_directories(trv_sqlite SYSTEM INTERFACE "${SQLITE3_INCLUDE_DIR}")
  target_link_libraries(trv_sqlite INTERFACE ${SQLITE3_LIB})

  find_package(ZLIB REQUIRED)
  add_library(trv_zlib INTERFACE)
  target_link_libraries(trv_zlib INTERFACE ZLIB::ZLIB)

  if(NOT TRV_FUZZ)
    find_package(GTest REQUIRED)
  endif()
endif()

find_package(Threads REQUIRED)
include(GoogleTest)

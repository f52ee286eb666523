# Third-party libraries. On Linux they come from Debian's packages, except
# libstrophe, built from third_party/ (cmake/Libstrophe.cmake); the
# Windows cross build points CMAKE_PREFIX_PATH at the copies that
# scripts/ built with the cross toolchain.
find_package(EXPAT 2.0 REQUIRED)
find_package(Threads REQUIRED)
if(PZQUEUE_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(PZQUEUE_BUILD_TOOLS OR PZQUEUE_BUILD_TESTS OR NOT WIN32)
  find_package(nlohmann_json 3 REQUIRED)
endif()
if(NOT WIN32)
  find_package(SQLite3 REQUIRED)  # the service's store
  find_package(PkgConfig REQUIRED)
  # The service's status server: target PkgConfig::HTTPLIB, with the
  # package's own defines (its OpenSSL, zlib and Brotli support).
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  # The store's PostgreSQL back end: target PkgConfig::LIBPQ.
  pkg_check_modules(LIBPQ REQUIRED IMPORTED_TARGET libpq)
  # sd_notify for the service under systemd: ready, stopping, the watchdog.
  pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
  include(${CMAKE_CURRENT_LIST_DIR}/Libstrophe.cmake)  # the XMPP connection: target strophe
endif()
if(PZQUEUE_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
  find_package(LibXml2 REQUIRED)
endif()

# Third-party libraries, each behind an INTERFACE target named
# ambervale_deps_<name> so that the rest of the build does not care where a
# library comes from (Debian's packages on Linux, the cross-built prefix for
# Windows).

add_library(ambervale_deps_fmt INTERFACE)
add_library(ambervale_deps_json INTERFACE)
add_library(ambervale_deps_toml INTERFACE)
add_library(ambervale_deps_sodium INTERFACE)
add_library(ambervale_deps_pcre2 INTERFACE)
add_library(ambervale_deps_curl INTERFACE)
add_library(ambervale_testing INTERFACE)

if(NOT WIN32)
  find_package(PkgConfig REQUIRED)
  find_package(fmt REQUIRED)
  find_package(nlohmann_json REQUIRED)
  find_package(CURL REQUIRED)
  find_package(Threads REQUIRED)
  pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
  pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)

  target_link_libraries(ambervale_deps_fmt INTERFACE fmt::fmt Threads::Threads)
  target_link_libraries(ambervale_deps_json INTERFACE nlohmann_json::nlohmann_json)
  # toml++ is used header-only on every platform, so both builds behave alike.
  target_compile_definitions(ambervale_deps_toml INTERFACE TOML_HEADER_ONLY=1 TOML_EXCEPTIONS=0)
  target_link_libraries(ambervale_deps_sodium INTERFACE PkgConfig::SODIUM)
  target_link_libraries(ambervale_deps_pcre2 INTERFACE PkgConfig::PCRE2)
  target_compile_definitions(ambervale_deps_pcre2 INTERFACE PCRE2_CODE_UNIT_WIDTH=8)
  target_link_libraries(ambervale_deps_curl INTERFACE CURL::libcurl)

  if(AMBERVALE_BUILD_TESTS OR AMBERVALE_BUILD_TOOLS)
    # cpp-httplib serves the tests' loopback servers and the local service.
    pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
    add_library(ambervale_deps_httplib INTERFACE)
    target_link_libraries(ambervale_deps_httplib INTERFACE PkgConfig::HTTPLIB)
  endif()
  if(AMBERVALE_BUILD_TESTS)
    find_package(GTest REQUIRED)
    target_link_libraries(ambervale_testing INTERFACE GTest::gmock GTest::gtest GTest::gtest_main
      ambervale_deps_httplib)
  endif()
endif()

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

if(WIN32)
  # The prefix that scripts/build-windows-deps.sh fills: static libraries and
  # headers for MinGW-w64, nothing from the build machine's /usr.
  set(AMBERVALE_WINDOWS_DEPS "${CMAKE_SOURCE_DIR}/.cache/windows-deps/current"
    CACHE PATH "Prefix of the cross-built third-party libraries")
  get_filename_component(_deps "${AMBERVALE_WINDOWS_DEPS}" REALPATH)
  if(NOT EXISTS "${_deps}/.complete")
    message(FATAL_ERROR
      "No Windows dependencies in ${AMBERVALE_WINDOWS_DEPS}; run scripts/build-windows-deps.sh")
  endif()
  find_package(Threads REQUIRED)

  # One imported static library from the prefix.
  function(_ambervale_windows_lib name file)
    if(NOT EXISTS "${_deps}/lib/${file}")
      message(FATAL_ERROR "${_deps}/lib/${file} is missing; run scripts/build-windows-deps.sh --force")
    endif()
    add_library(${name} STATIC IMPORTED)
    set_target_properties(${name} PROPERTIES
      IMPORTED_LOCATION "${_deps}/lib/${file}"
      INTERFACE_INCLUDE_DIRECTORIES "${_deps}/include")
  endfunction()

  _ambervale_windows_lib(ambervale_win_fmt libfmt.a)
  _ambervale_windows_lib(ambervale_win_sodium libsodium.a)
  _ambervale_windows_lib(ambervale_win_pcre2 libpcre2-8.a)
  _ambervale_windows_lib(ambervale_win_curl libcurl.a)

  target_link_libraries(ambervale_deps_fmt INTERFACE ambervale_win_fmt Threads::Threads)
  # Header-only; the prefix holds just the nlohmann/ and toml++/ trees.
  target_include_directories(ambervale_deps_json SYSTEM INTERFACE "${_deps}/include")
  target_include_directories(ambervale_deps_toml SYSTEM INTERFACE "${_deps}/include")
  target_compile_definitions(ambervale_deps_toml INTERFACE TOML_HEADER_ONLY=1 TOML_EXCEPTIONS=0)
  target_link_libraries(ambervale_deps_sodium INTERFACE ambervale_win_sodium)
  target_compile_definitions(ambervale_deps_sodium INTERFACE SODIUM_STATIC)
  target_link_libraries(ambervale_deps_pcre2 INTERFACE ambervale_win_pcre2)
  target_compile_definitions(ambervale_deps_pcre2 INTERFACE PCRE2_CODE_UNIT_WIDTH=8 PCRE2_STATIC)
  # libcurl with Schannel: Winsock, the certificate store, SSPI and CNG.
  target_link_libraries(ambervale_deps_curl INTERFACE
    ambervale_win_curl ws2_32 crypt32 secur32 bcrypt advapi32)
  target_compile_definitions(ambervale_deps_curl INTERFACE CURL_STATICLIB)

  if(AMBERVALE_BUILD_TESTS)
    # cpp-httplib for the tests' loopback servers: header-only, plain HTTP.
    add_library(ambervale_deps_httplib INTERFACE)
    target_include_directories(ambervale_deps_httplib SYSTEM INTERFACE "${_deps}/include")
    target_link_libraries(ambervale_deps_httplib INTERFACE ws2_32)
    _ambervale_windows_lib(ambervale_win_gtest libgtest.a)
    _ambervale_windows_lib(ambervale_win_gmock libgmock.a)
    _ambervale_windows_lib(ambervale_win_gtest_main libgtest_main.a)
    set_target_properties(ambervale_win_gmock ambervale_win_gtest_main PROPERTIES
      INTERFACE_LINK_LIBRARIES ambervale_win_gtest)
    target_link_libraries(ambervale_testing INTERFACE
      ambervale_win_gmock ambervale_win_gtest_main ambervale_win_gtest ambervale_deps_httplib)
  endif()

  # Paths that tests get at build time (the source and build directories)
  # as the Windows programs see them under Wine: Wine maps Z: to /.
  if(CMAKE_CROSSCOMPILING AND CMAKE_HOST_UNIX)
    set(AMBERVALE_TARGET_PATH_PREFIX "Z:")
  endif()
endif()

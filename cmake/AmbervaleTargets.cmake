# Helpers that turn a source directory into a library, a program or a test
# program. Sources are picked up by naming convention so that adding a file
# needs no build edit:
#   foo.cc            part of the directory's library
#   foo_test.cc       part of the directory's test program
#   foo_posix.cc      library source on every platform but Windows
#   foo_windows.cc    library source on Windows only
#   main.cc           a program's entry, never part of the library

function(ambervale_collect out dir kind)
  file(GLOB all CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cc)
  set(result "")
  foreach(src IN LISTS all)
    get_filename_component(name ${src} NAME)
    if(name STREQUAL "main.cc")
      continue()
    endif()
    if(WIN32 AND name MATCHES "_posix(_test)?\\.cc$")
      continue()
    endif()
    if(NOT WIN32 AND name MATCHES "_windows(_test)?\\.cc$")
      continue()
    endif()
    if(name MATCHES "_test\\.cc$")
      if(kind STREQUAL "test")
        list(APPEND result ${src})
      endif()
    elseif(kind STREQUAL "lib")
      list(APPEND result ${src})
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

function(ambervale_library name dir)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  ambervale_collect(srcs ${dir} lib)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_link_libraries(${name} PUBLIC ambervale_options ${ARG_DEPS})
  else()
    # A package without sources yet still carries its dependencies.
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ambervale_options ${ARG_DEPS})
  endif()
endfunction()

function(ambervale_program name main)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(${name} ${CMAKE_SOURCE_DIR}/${main})
  target_link_libraries(${name} PRIVATE ambervale_options ${ARG_DEPS})
  if(WIN32)
    target_link_options(${name} PRIVATE -static -static-libgcc -static-libstdc++)
  endif()
endfunction()

# One test program per directory; CTest runs it whole (through the
# cross-compiling emulator when there is one). A program that takes longer
# than six minutes has hung; the testing library's watchdog ends one whose
# single test runs for more than three, naming that test.
function(ambervale_tests name dir)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  ambervale_collect(srcs ${dir} test)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ambervale_options ${ARG_DEPS} ambervale_testutil)
  if(WIN32)
    target_link_options(${name} PRIVATE -static -static-libgcc -static-libstdc++)
  endif()
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "AMBERVALE_BUILD_DIR=${AMBERVALE_TARGET_PATH_PREFIX}${CMAKE_BINARY_DIR}"
    TIMEOUT 360)
endfunction()

# Windows resources of a program: version information with the given
# description and the icons drawn into icon_dir (the resource script
# cmd/ambervale-watcher/program.rc.in, filled in for this program).
function(ambervale_resources name description icon_dir)
  set(AMBERVALE_RC_NAME ${name})
  set(AMBERVALE_RC_FILE ${name}.exe)
  set(AMBERVALE_RC_DESCRIPTION ${description})
  set(AMBERVALE_RC_ICONS ${icon_dir})
  set(rc ${CMAKE_BINARY_DIR}/resources/${name}.rc)
  configure_file(${CMAKE_SOURCE_DIR}/cmd/ambervale-watcher/program.rc.in ${rc} @ONLY)
  set(icons ${icon_dir}/ambervale-well.ico ${icon_dir}/ambervale-attention.ico)
  # windres tells the build nothing of what it read.
  set_source_files_properties(${rc} PROPERTIES
    OBJECT_DEPENDS "${icons};${CMAKE_SOURCE_DIR}/internal/tray/tray_resources.h")
  target_sources(${name} PRIVATE ${rc} ${icons})
endfunction()

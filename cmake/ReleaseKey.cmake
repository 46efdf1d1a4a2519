# The release key's public half, compiled into the watcher: the updates it
# installs must be signed with the secret half (scripts/sign-release.sh).
#
# A release build names the project's key (AMBERVALE_RELEASE_PUBLIC_KEY, 64
# hex characters). Without one, configure makes a key pair for this build
# directory: the secret half stays in release-key.pem there, private to the
# user, for the tests, the demo and the test installer; a setup built so is a
# test build (scripts/build-installer.sh refuses it unless told so).
set(AMBERVALE_RELEASE_PUBLIC_KEY "" CACHE STRING
  "The release key's public half, 64 hex characters; empty: a key pair made for this build directory")

set(AMBERVALE_RELEASE_KEY_FILE ${CMAKE_BINARY_DIR}/release-key.pem)
if(AMBERVALE_RELEASE_PUBLIC_KEY STREQUAL "")
  set(AMBERVALE_RELEASE_KEY_GENERATED ON)
  find_program(AMBERVALE_OPENSSL openssl REQUIRED)
  if(NOT EXISTS ${AMBERVALE_RELEASE_KEY_FILE})
    # Made in a private folder first, so that the secret is never readable
    # by others, not even for a moment.
    set(tmp ${CMAKE_BINARY_DIR}/release-key.tmp)
    file(REMOVE_RECURSE ${tmp})
    file(MAKE_DIRECTORY ${tmp})
    file(CHMOD ${tmp} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
    execute_process(
      COMMAND ${AMBERVALE_OPENSSL} genpkey -algorithm ED25519 -out ${tmp}/release-key.pem
      RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "cannot make the build's release key: ${err}")
    endif()
    file(CHMOD ${tmp}/release-key.pem PERMISSIONS OWNER_READ OWNER_WRITE)
    file(RENAME ${tmp}/release-key.pem ${AMBERVALE_RELEASE_KEY_FILE})
    file(REMOVE_RECURSE ${tmp})
  endif()
  # The public half: the last 32 bytes of its DER form.
  execute_process(
    COMMAND ${AMBERVALE_OPENSSL} pkey -in ${AMBERVALE_RELEASE_KEY_FILE} -pubout -outform DER
    OUTPUT_FILE ${CMAKE_BINARY_DIR}/release-key.pub.der
    RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot read the build's release key ${AMBERVALE_RELEASE_KEY_FILE}: ${err}")
  endif()
  file(READ ${CMAKE_BINARY_DIR}/release-key.pub.der der HEX)
  file(REMOVE ${CMAKE_BINARY_DIR}/release-key.pub.der)
  string(LENGTH "${der}" len)
  math(EXPR start "${len} - 64")
  string(SUBSTRING "${der}" ${start} 64 AMBERVALE_RELEASE_PUBLIC_KEY_HEX)
else()
  set(AMBERVALE_RELEASE_KEY_GENERATED OFF)
  string(TOLOWER "${AMBERVALE_RELEASE_PUBLIC_KEY}" AMBERVALE_RELEASE_PUBLIC_KEY_HEX)
  if(NOT AMBERVALE_RELEASE_PUBLIC_KEY_HEX MATCHES "^[0-9a-f]+$")
    message(FATAL_ERROR "AMBERVALE_RELEASE_PUBLIC_KEY must be 64 hex characters")
  endif()
  string(LENGTH "${AMBERVALE_RELEASE_PUBLIC_KEY_HEX}" len)
  if(NOT len EQUAL 64)
    message(FATAL_ERROR "AMBERVALE_RELEASE_PUBLIC_KEY must be 64 hex characters")
  endif()
endif()
# What the scripts read: the public half, and whether it was made here.
file(WRITE ${CMAKE_BINARY_DIR}/release-key.txt
  "public=${AMBERVALE_RELEASE_PUBLIC_KEY_HEX}\ngenerated=${AMBERVALE_RELEASE_KEY_GENERATED}\n")

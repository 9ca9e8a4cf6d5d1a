# The built-in file archive: the website and the TLS trust files are packed at
# build time into one enciphered ustar image that is compiled into qv_core.

set(QV_CA_BUNDLE "/etc/ssl/certs/ca-certificates.crt" CACHE FILEPATH
    "PEM bundle whose usable roots become the TLS trust store (Debian: ca-certificates)")
set(QV_TLS_CLIENT_KEY "" CACHE FILEPATH "optional TLS client key (DER) packed as tls/client.key")
set(QV_TLS_CLIENT_CERT "" CACHE FILEPATH "its certificate chain (DER) packed as tls/client.crt")

if(NOT EXISTS "${QV_CA_BUNDLE}")
  message(FATAL_ERROR "QV_CA_BUNDLE (${QV_CA_BUNDLE}) does not exist: install ca-certificates or point QV_CA_BUNDLE at a PEM bundle")
endif()

# The packer runs on the build host; it does not link qv_core, which holds its output.
add_executable(archive_pack ${CMAKE_SOURCE_DIR}/build_tools/archive_pack.cpp)
target_compile_definitions(archive_pack PRIVATE LTM_DESC USE_LTM)
target_link_libraries(archive_pack PRIVATE PkgConfig::TOMCRYPT PkgConfig::TOMMATH)
set_target_properties(archive_pack PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/build_tools)

file(GLOB_RECURSE QV_WEBSITE_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/website/*)
set(QV_ARCHIVE_ARGS --roots ${QV_CA_BUNDLE} --tree website ${CMAKE_SOURCE_DIR}/website)
set(QV_ARCHIVE_DEPENDS ${QV_CA_BUNDLE} ${QV_WEBSITE_FILES})
# The website's in-page player: hls.js from npm, installed by the build from
# the committed lock file into the build directory (nothing of it is kept in
# the source tree) and packed as website/hls.js, its browser bundle, with its
# licence beside it.
find_program(QV_NPM npm)
if(NOT QV_NPM)
  message(FATAL_ERROR "npm is missing: the website's player (hls.js) is installed with it (Debian: apt-get install npm)")
endif()
set(QV_PLAYER_DIR ${CMAKE_BINARY_DIR}/player)
set(QV_PLAYER_SCRIPT ${QV_PLAYER_DIR}/node_modules/hls.js/dist/hls.min.js)
set(QV_PLAYER_LICENSE ${QV_PLAYER_DIR}/node_modules/hls.js/LICENSE)
add_custom_command(
  OUTPUT ${QV_PLAYER_SCRIPT} ${QV_PLAYER_LICENSE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${QV_PLAYER_DIR}
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/player/package.json ${CMAKE_SOURCE_DIR}/player/package-lock.json
          ${QV_PLAYER_DIR}
  COMMAND ${CMAKE_COMMAND} -DNPM=${QV_NPM} -DDIR=${QV_PLAYER_DIR} -P ${CMAKE_SOURCE_DIR}/build_tools/npm_ci.cmake
  COMMAND ${CMAKE_COMMAND} -E touch ${QV_PLAYER_SCRIPT} ${QV_PLAYER_LICENSE}
  DEPENDS ${CMAKE_SOURCE_DIR}/player/package.json ${CMAKE_SOURCE_DIR}/player/package-lock.json
          ${CMAKE_SOURCE_DIR}/build_tools/npm_ci.cmake
  COMMENT "Installing the website's player (hls.js) with npm"
  VERBATIM)
list(APPEND QV_ARCHIVE_ARGS --file website/hls.js ${QV_PLAYER_SCRIPT}
     --file website/hls.js.LICENSE.txt ${QV_PLAYER_LICENSE})
list(APPEND QV_ARCHIVE_DEPENDS ${QV_PLAYER_SCRIPT} ${QV_PLAYER_LICENSE})

if(QV_TLS_CLIENT_KEY)
  list(APPEND QV_ARCHIVE_ARGS --client-key ${QV_TLS_CLIENT_KEY} --client-cert ${QV_TLS_CLIENT_CERT})
  list(APPEND QV_ARCHIVE_DEPENDS ${QV_TLS_CLIENT_KEY} ${QV_TLS_CLIENT_CERT})
endif()

set(QV_ARCHIVE_SOURCE ${CMAKE_BINARY_DIR}/generated/archive_image.cpp)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/generated)
add_custom_command(
  OUTPUT ${QV_ARCHIVE_SOURCE}
  COMMAND archive_pack ${QV_ARCHIVE_ARGS} --output-source ${QV_ARCHIVE_SOURCE}
  DEPENDS archive_pack ${QV_ARCHIVE_DEPENDS}
  COMMENT "Packing the built-in file archive"
  VERBATIM)
target_sources(qv_core PRIVATE ${QV_ARCHIVE_SOURCE})

# The archive's unit test packs its own small archives with the same packer.
function(qv_archive_test_setup)
  if(TARGET archive_test)
    add_dependencies(archive_test archive_pack)
    target_compile_definitions(archive_test PRIVATE QV_ARCHIVE_PACK="$<TARGET_FILE:archive_pack>")
  endif()
endfunction()
cmake_language(DEFER CALL qv_archive_test_setup)

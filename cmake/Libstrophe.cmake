# libstrophe, the XMPP library under connection/: upstream's release
# archive in third_party/libstrophe/, refused unless its sha256 matches,
# extracted into the build tree, patched with our patches there, and
# compiled here as the static target `strophe` (Expat parser, OpenSSL TLS,
# its own resolver, no compression). See third_party/libstrophe/README.md.
set(PZQUEUE_STROPHE_VERSION 0.14.0)
set(PZQUEUE_STROPHE_SHA256
    3f63531913ad5546d3fe83e7a4a0fc2ff1e3be09c50064af76f0b11104c534c7)
set(_strophe_dir ${PROJECT_SOURCE_DIR}/third_party/libstrophe)
set(_strophe_archive ${_strophe_dir}/libstrophe-${PZQUEUE_STROPHE_VERSION}.tar.gz)
file(GLOB _strophe_patches CONFIGURE_DEPENDS ${_strophe_dir}/patches/*.patch)
list(SORT _strophe_patches)

find_package(OpenSSL REQUIRED)
find_program(PZQUEUE_PATCH_PROGRAM patch REQUIRED)

file(SHA256 ${_strophe_archive} _strophe_actual)
if(NOT _strophe_actual STREQUAL PZQUEUE_STROPHE_SHA256)
  message(FATAL_ERROR "${_strophe_archive}: sha256 ${_strophe_actual}, "
                      "expected ${PZQUEUE_STROPHE_SHA256}")
endif()

# The tree is extracted and patched again whenever the archive or a patch
# changes: the stamp names both.
set(_strophe_stamp_text "${_strophe_actual}")
foreach(_patch IN LISTS _strophe_patches)
  file(SHA256 ${_patch} _patch_sum)
  string(APPEND _strophe_stamp_text "\n${_patch_sum}")
endforeach()
set(_strophe_root ${CMAKE_BINARY_DIR}/_deps/libstrophe)
set(_strophe_src ${_strophe_root}/libstrophe-${PZQUEUE_STROPHE_VERSION})
set(_strophe_stamp ${_strophe_root}/patched.stamp)
set(_strophe_old_stamp_text "")
if(EXISTS ${_strophe_stamp})
  file(READ ${_strophe_stamp} _strophe_old_stamp_text)
endif()
if(NOT _strophe_old_stamp_text STREQUAL _strophe_stamp_text)
  file(REMOVE_RECURSE ${_strophe_root})
  file(MAKE_DIRECTORY ${_strophe_root})
  file(ARCHIVE_EXTRACT INPUT ${_strophe_archive} DESTINATION ${_strophe_root})
  foreach(_patch IN LISTS _strophe_patches)
    execute_process(
      COMMAND ${PZQUEUE_PATCH_PROGRAM} -p1 --forward --batch --quiet -i ${_patch}
      WORKING_DIRECTORY ${_strophe_src}
      RESULT_VARIABLE _patch_result)
    if(NOT _patch_result EQUAL 0)
      message(FATAL_ERROR "libstrophe: ${_patch} does not apply")
    endif()
  endforeach()
  file(WRITE ${_strophe_stamp} "${_strophe_stamp_text}")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${_strophe_archive} ${_strophe_patches})

# Only an Expat that defers reparses has the switch; patch 0001 needs it
# there and does nothing elsewhere.
include(CheckSymbolExists)
set(CMAKE_REQUIRED_LIBRARIES EXPAT::EXPAT)
check_symbol_exists(XML_SetReparseDeferralEnabled expat.h
                    PZQUEUE_HAVE_XML_SETREPARSEDEFERRALENABLED)
unset(CMAKE_REQUIRED_LIBRARIES)

set(_strophe_sources
  auth.c compression_dummy.c conn.c crypto.c ctx.c deprecated.c event.c
  handler.c hash.c jid.c md5.c parser_expat.c rand.c resolver.c sasl.c
  scram.c sha1.c sha256.c sha512.c sock.c stanza.c tls.c tls_openssl.c
  util.c uuid.c)
list(TRANSFORM _strophe_sources PREPEND ${_strophe_src}/src/)
add_library(strophe STATIC ${_strophe_sources})
# strophe.h, and as "src/parser.h" the internal parser, which only
# connection/'s stream parser includes.
target_include_directories(strophe SYSTEM PUBLIC ${_strophe_src})
target_compile_definitions(strophe PRIVATE
  LIBXMPP_VERSION_MAJOR=0 LIBXMPP_VERSION_MINOR=14 HAVE_SNPRINTF=1 HAVE_VSNPRINTF=1
  $<$<BOOL:${PZQUEUE_HAVE_XML_SETREPARSEDEFERRALENABLED}>:HAVE_XML_SETREPARSEDEFERRALENABLED>)
# Upstream's own warnings, never -Werror: its code is not ours to keep
# warning-free.
target_compile_options(strophe PRIVATE -Wall -Wextra -Wno-unused-parameter)
# Assertions stay on, as in upstream's own build: some asserts carry the
# call they check (rand.c fills its random bytes inside assert()), so
# NDEBUG would leave nonces uninitialized.
target_compile_options(strophe PRIVATE -UNDEBUG)
set_target_properties(strophe PROPERTIES C_STANDARD 99 C_EXTENSIONS ON)
target_link_libraries(strophe PUBLIC OpenSSL::SSL OpenSSL::Crypto EXPAT::EXPAT resolv)

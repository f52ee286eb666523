# install() rules (Linux). Two components, one per Debian package
# (cmake/Packaging.cmake):
#
#   service  SBINDIR/pzqueue-service, its man page (section 8), the systemd
#            unit, the sample config as /etc/pzqueue/service.json and, with
#            the Prosody and ejabberd snippets, under the doc's examples/
#   host     BINDIR/pzqueue-host, its man page (section 1), and the plug-in
#            libpzqueue.so with the stand-ins libPZCommon.so and
#            libWireHub.so in LIBDIR/pzqueue
#
# Each package's doc folder, DATADIR/doc/<package>, holds its copyright
# file and changelog.Debian.gz. Nothing of the tests, benchmarks or fuzzers
# is installed.
#
# Two places lie outside the prefix when the prefix is /usr, as Debian and
# GNUInstallDirs have them: the config in /etc and the unit in
# /lib/systemd/system. Under any other prefix (cmake --install B --prefix
# /tmp/x) they are PREFIX/etc and PREFIX/lib/systemd/system, so that such
# an install writes nothing outside its prefix. The choice is made when the
# install runs, since --prefix and CPack set the prefix only then.
set(PZQUEUE_SOURCE_DEPLOY ${PROJECT_SOURCE_DIR}/deploy)
set(pzqueue_install_generated ${CMAKE_BINARY_DIR}/install)

# The programs and the libraries. Debian's policy: no RPATH to a system
# folder. The host program finds the stand-ins in the plug-in folder through
# an RPATH relative to itself, and each library its neighbours beside it.
if(TARGET pzqueue-service)
  install(TARGETS pzqueue-service RUNTIME
    DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT service)
endif()
if(TARGET pzqueue-host)
  set_target_properties(pzqueue-host PROPERTIES
    INSTALL_RPATH "$ORIGIN/${PZQUEUE_PLUGIN_RPATH_FROM_BINDIR}")
  install(TARGETS pzqueue-host RUNTIME
    DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT host)
  set_target_properties(pzqueue PZCommon WireHub PROPERTIES
    INSTALL_RPATH "$ORIGIN")
  # Plug-ins and private libraries: no namelink or archive, only the .so
  # that is loaded.
  install(TARGETS pzqueue PZCommon WireHub LIBRARY
    DESTINATION ${PZQUEUE_PLUGIN_INSTALL_DIR} COMPONENT host
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()

# A stripped install (cmake --install --strip, CPack's CPACK_STRIP_FILES)
# also drops the .comment and .note sections, as Debian's dh_strip does
# (lintian: binary-has-unneeded-section). Runs after the target's own
# install rule, which has stripped the file.
find_program(PZQUEUE_OBJCOPY NAMES ${CMAKE_OBJCOPY} objcopy)
function(pzqueue_install_drop_sections component)  # paths under the prefix...
  if(NOT PZQUEUE_OBJCOPY)
    return()
  endif()
  foreach(path IN LISTS ARGN)
    install(CODE "
      if(CMAKE_INSTALL_DO_STRIP)
        execute_process(COMMAND \"${PZQUEUE_OBJCOPY}\" --remove-section=.comment
          --remove-section=.note \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${path}\"
          RESULT_VARIABLE status)
        if(NOT status EQUAL 0)
          message(FATAL_ERROR \"objcopy failed on ${path}\")
        endif()
      endif()
      " COMPONENT ${component})
  endforeach()
endfunction()
if(TARGET pzqueue-service)
  pzqueue_install_drop_sections(service ${CMAKE_INSTALL_SBINDIR}/pzqueue-service)
endif()
if(TARGET pzqueue-host)
  pzqueue_install_drop_sections(host ${CMAKE_INSTALL_BINDIR}/pzqueue-host
    ${PZQUEUE_PLUGIN_INSTALL_DIR}/libpzqueue.so
    ${PZQUEUE_PLUGIN_INSTALL_DIR}/libPZCommon.so
    ${PZQUEUE_PLUGIN_INSTALL_DIR}/libWireHub.so)
endif()

# The man pages, gzipped as Debian wants them (-9n: no name or time in the
# header, so that the archive is reproducible).
find_program(PZQUEUE_GZIP gzip REQUIRED)
set(pzqueue_man_pages)
foreach(page pzqueue-service.8 pzqueue-host.1)
  set(gz ${pzqueue_install_generated}/man/${page}.gz)
  add_custom_command(OUTPUT ${gz}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${pzqueue_install_generated}/man
    COMMAND ${PZQUEUE_GZIP} -9n -c ${PROJECT_SOURCE_DIR}/docs/man/${page} > ${gz}
    DEPENDS ${PROJECT_SOURCE_DIR}/docs/man/${page}
    COMMENT "gzip -9n ${page}" VERBATIM)
  list(APPEND pzqueue_man_pages ${gz})
endforeach()

# Each package's changelog.Debian.gz, from the CMake project version.
set(PZQUEUE_DEBIAN_REVISION 1 CACHE STRING "The Debian revision of the packages' version: VERSION-REVISION")
set(PZQUEUE_PACKAGE_MAINTAINER
  "PZQueue maintainers <maintainers@users.noreply.c-seed-c8a4d817.example>"
  CACHE STRING "The packages' Maintainer field")
# SOURCE_DATE_EPOCH, when set, fixes the date.
string(TIMESTAMP PZQUEUE_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(pzqueue_changelogs)
foreach(package pzqueue-service pzqueue-host)
  set(PZQUEUE_CHANGELOG_PACKAGE ${package})
  configure_file(${PZQUEUE_SOURCE_DEPLOY}/debian/changelog.in
    ${pzqueue_install_generated}/${package}/changelog.Debian @ONLY)
  set(gz ${pzqueue_install_generated}/${package}/changelog.Debian.gz)
  add_custom_command(OUTPUT ${gz}
    COMMAND ${PZQUEUE_GZIP} -9n -c ${pzqueue_install_generated}/${package}/changelog.Debian > ${gz}
    DEPENDS ${pzqueue_install_generated}/${package}/changelog.Debian
    COMMENT "gzip -9n ${package}'s changelog.Debian" VERBATIM)
  list(APPEND pzqueue_changelogs ${gz})
endforeach()
add_custom_target(pzqueue_install_files ALL DEPENDS ${pzqueue_man_pages} ${pzqueue_changelogs})

# What each package holds as a Debian package: its man page (in section
# `man_section`), its doc folder's copyright and changelog, and its lintian
# overrides.
function(pzqueue_install_package_files package component man_section)
  install(FILES ${pzqueue_install_generated}/man/${package}.${man_section}.gz
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man${man_section} COMPONENT ${component})
  install(FILES ${PZQUEUE_SOURCE_DEPLOY}/debian/copyright
                ${pzqueue_install_generated}/${package}/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
  install(FILES ${PZQUEUE_SOURCE_DEPLOY}/debian/${package}.lintian-overrides
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
    RENAME ${package} COMPONENT ${component})
endfunction()

if(TARGET pzqueue-service)
  pzqueue_install_package_files(pzqueue-service service 8)
  set(service_doc ${CMAKE_INSTALL_DATAROOTDIR}/doc/pzqueue-service)
  # The operator's notes and the snippets for the servers, and the sample
  # config once more, as shipped, to compare with the conffile.
  install(FILES ${PZQUEUE_SOURCE_DEPLOY}/README.md ${PZQUEUE_SOURCE_DEPLOY}/service.json
    DESTINATION ${service_doc}/examples COMPONENT service)
  install(FILES ${PZQUEUE_SOURCE_DEPLOY}/prosody/pzqueue.cfg.lua
    DESTINATION ${service_doc}/examples/prosody COMPONENT service)
  install(FILES ${PZQUEUE_SOURCE_DEPLOY}/ejabberd/pzqueue.yml
    DESTINATION ${service_doc}/examples/ejabberd COMPONENT service)
  # /etc/pzqueue/service.json and /lib/systemd/system/pzqueue-service.service
  # (see above). file(INSTALL) is what install(FILES) runs, DESTDIR
  # included.
  install(CODE "
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
      set(pzqueue_etc \"/etc\")
      set(pzqueue_unit_dir \"/lib/systemd/system\")
    else()
      set(pzqueue_etc \"\${CMAKE_INSTALL_PREFIX}/etc\")
      set(pzqueue_unit_dir \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\")
    endif()
    file(INSTALL DESTINATION \"\${pzqueue_etc}/pzqueue\" TYPE FILE
      FILES \"${PZQUEUE_SOURCE_DEPLOY}/service.json\")
    file(INSTALL DESTINATION \"\${pzqueue_unit_dir}\" TYPE FILE
      FILES \"${PZQUEUE_SOURCE_DEPLOY}/pzqueue-service.service\")
    " COMPONENT service)
endif()
if(TARGET pzqueue-host)
  pzqueue_install_package_files(pzqueue-host host 1)
endif()

# The Debian packages, with CPack from the build tree (cpack -G DEB, or the
# `package` target), one per install component (cmake/Install.cmake):
#
#   pzqueue-service  the service, its man page, unit, sample config, the
#                    conffile /etc/pzqueue/service.json
#   pzqueue-host     the host program with the plug-in and its stand-ins,
#                    its man page
#
# The plug-in and the stand-ins stay with the host program: on Linux the
# plug-in is loaded by nothing else, and the stand-ins are this host's
# own. Dependencies come from dpkg-shlibdeps (dpkg-dev). Version:
# PROJECT_VERSION-PZQUEUE_DEBIAN_REVISION.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pzqueue)
set(CPACK_PACKAGE_VENDOR "PZQueue")
set(CPACK_PACKAGE_CONTACT "${PZQUEUE_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Each package's description below: its first line is the synopsis (no
# CPACK_PACKAGE_DESCRIPTION_SUMMARY, which CPack would put before it).
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
# /usr, as Debian has it; the install rules put the config in /etc and the
# unit in /lib/systemd/system for this prefix. DESTDIR installs, so that
# CMAKE_INSTALL_PREFIX is /usr while the rules run.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL service host)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING IGNORE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${PZQUEUE_DEBIAN_REVISION})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PZQUEUE_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Owner root, modes 0755 for folders and programs, 0644 for the rest.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
find_program(PZQUEUE_DPKG_ARCHITECTURE dpkg-architecture)
if(PZQUEUE_DPKG_ARCHITECTURE)
  execute_process(COMMAND ${PZQUEUE_DPKG_ARCHITECTURE} -qDEB_HOST_ARCH
    OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()

set(CPACK_DEBIAN_SERVICE_PACKAGE_NAME pzqueue-service)
set(CPACK_DEBIAN_SERVICE_PACKAGE_SECTION net)
set(CPACK_COMPONENT_SERVICE_DESCRIPTION
  "XMPP waiting-queue service (external component)
pzqueue-service keeps the waiting queues of a set of channels and sends
their pz:queue pushes to customers and agents. It is an XMPP external
component (XEP-0114): it connects to the component port of a standard XMPP
server such as Prosody or ejabberd with a shared secret, and keeps its
queues in SQLite.
.
The package holds the program, a systemd unit (neither enabled nor
started), the configuration /etc/pzqueue/service.json and example
component definitions for Prosody and ejabberd.")
# postinst makes the service's user and its secret; postrm drops the
# secret on purge. adduser: for postinst.
set(CPACK_DEBIAN_SERVICE_PACKAGE_DEPENDS adduser)
set(pzqueue_service_control ${CMAKE_BINARY_DIR}/install/pzqueue-service)
foreach(script postinst postrm)
  configure_file(${PROJECT_SOURCE_DIR}/deploy/debian/pzqueue-service.${script}
    ${pzqueue_service_control}/${script} COPYONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
      GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
file(WRITE ${pzqueue_service_control}/conffiles "/etc/pzqueue/service.json\n")
set(CPACK_DEBIAN_SERVICE_PACKAGE_CONTROL_EXTRA ${pzqueue_service_control}/conffiles
  ${pzqueue_service_control}/postinst ${pzqueue_service_control}/postrm)

set(CPACK_DEBIAN_HOST_PACKAGE_NAME pzqueue-host)
set(CPACK_DEBIAN_HOST_PACKAGE_SECTION net)
set(CPACK_COMPONENT_HOST_DESCRIPTION
  "host program for the PZQueue messaging plug-in
pzqueue-host loads the PZQueue plug-in, a waiting-queue client for a
desktop messaging application whose core speaks XMPP, and plays its whole
host, so that the plug-in can be driven by script or at a prompt and all
that it does watched. In live mode it logs in to a real XMPP server and
joins queues, hears pushes and acknowledges clients against
pzqueue-service.
.
The package holds the program, the plug-in libpzqueue.so and the stand-ins
of the host's components, PZCommon and WireHub.")

include(CPack)

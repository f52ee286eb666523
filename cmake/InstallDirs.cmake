# Where an install puts things (GNUInstallDirs), known before the folders
# are added, since the host program is built with the plug-in folder's
# place. Linux only; the Windows build installs nothing.
#
#   PZQUEUE_PLUGIN_INSTALL_DIR        the plug-in and the stand-ins that the
#                                     host program loads: LIBDIR/pzqueue
#   PZQUEUE_PLUGIN_DIR_FROM_BINDIR    that folder relative to BINDIR, with a
#                                     trailing slash ("../lib/x86_64-linux-gnu/pzqueue/")
#   PZQUEUE_PLUGIN_RPATH_FROM_BINDIR  the same without it, for the RPATH
#
# LIBDIR is the multiarch one (lib/x86_64-linux-gnu) on Debian also under a
# prefix other than /usr, where GNUInstallDirs would say plain lib: so
# that the packages, made with the prefix /usr from any build tree, hold
# the plug-in in /usr/lib/x86_64-linux-gnu/pzqueue. Debian's ld.so.conf
# lists /usr/local/lib/x86_64-linux-gnu too.
include(GNUInstallDirs)
set(pzqueue_libdir ${CMAKE_INSTALL_LIBDIR})
if(pzqueue_libdir STREQUAL "lib" AND CMAKE_LIBRARY_ARCHITECTURE AND
   EXISTS /etc/debian_version)
  set(pzqueue_libdir lib/${CMAKE_LIBRARY_ARCHITECTURE})
endif()
set(PZQUEUE_PLUGIN_INSTALL_DIR ${pzqueue_libdir}/pzqueue)
# Relative, so that an installed tree still works when moved: cmake
# --install --prefix, a DESTDIR, a package unpacked with dpkg-deb -x.
file(RELATIVE_PATH PZQUEUE_PLUGIN_RPATH_FROM_BINDIR
  ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_PREFIX}/${PZQUEUE_PLUGIN_INSTALL_DIR})
set(PZQUEUE_PLUGIN_DIR_FROM_BINDIR "${PZQUEUE_PLUGIN_RPATH_FROM_BINDIR}/")

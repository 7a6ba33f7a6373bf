# What `cmake --install` puts where (GNUInstallDirs; the Debian packages are built from the same
# rules by debhelper, see debian/):
#
#   bin/ravelin                         the program with its window
#   bin/ravelin-headless                the program without a window, linking no toolkit
#   <libdir>/libferrolib.so.1, include/ferrolib.h, <libdir>/cmake/ferrolib/   ferrolib
#   share/ravelin/web/                  the web folder
#   share/doc/ravelin/                  README.md, ferrolib.md, a sample config.ini (CR LF)
#   share/man/man1/ravelin.1
#   share/applications/ravelin.desktop, share/icons/hicolor/scalable/apps/ravelin.svg
#   lib/systemd/system/ravelin.service  the service, and ravelin@.service, one instance per device
#                                       (RAVELIN_SYSTEMD_UNITDIR)
set(RAVELIN_PACKAGING ${PROJECT_SOURCE_DIR}/packaging)

if(WIN32)
  # Windows has a layout of its own: one folder, packed as a ZIP; and the installer.
  include(RavelinWindowsZip)
  include(RavelinWindowsMsi)
  return()
endif()

include(GNUInstallDirs)
# Relative to the prefix unless absolute (a Debian package puts units in /lib/systemd/system).
set(RAVELIN_SYSTEMD_UNITDIR "lib/systemd/system" CACHE STRING
  "Where the systemd unit is installed (relative to the prefix, or absolute)")

foreach(program ravelin ravelin-headless)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ravelin)
  endif()
endforeach()

install(DIRECTORY ${PROJECT_SOURCE_DIR}/web/ DESTINATION ${CMAKE_INSTALL_DATADIR}/ravelin/web COMPONENT ravelin)

# The sample settings with the line ends the program reads: CR LF. No WEBPASS: a secret printed
# in a sample is known to everyone who has read it; each installation sets its own.
set(RAVELIN_SAMPLE_INI ${PROJECT_BINARY_DIR}/packaging/config.ini)
file(WRITE ${RAVELIN_SAMPLE_INI} "DEVICE|/dev/ttyUSB0\r\nBAUD|9600\r\nWEBPORT|8080\r\n")
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${RAVELIN_SAMPLE_INI}
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT ravelin)
install(FILES ${PROJECT_SOURCE_DIR}/ferrolib/README.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME ferrolib.md COMPONENT ravelin)
install(FILES ${RAVELIN_PACKAGING}/ravelin.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications
  COMPONENT ravelin)
install(FILES ${RAVELIN_PACKAGING}/ravelin.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
  COMPONENT ravelin)

install(FILES ${RAVELIN_PACKAGING}/ravelin.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
  COMPONENT ravelin)

# The unit names the program by its installed path, which is known only at install time (a
# package installs under /usr, a test into a staging folder).
if(IS_ABSOLUTE "${RAVELIN_SYSTEMD_UNITDIR}")
  set(unit_dir "${RAVELIN_SYSTEMD_UNITDIR}")
else()
  set(unit_dir "\${CMAKE_INSTALL_PREFIX}/${RAVELIN_SYSTEMD_UNITDIR}")
endif()
install(CODE "
  set(RAVELIN_PACKAGING \"${RAVELIN_PACKAGING}\")
  set(RAVELIN_UNIT_DIR \"${unit_dir}\")
  set(RAVELIN_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  set(RAVELIN_WEBDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/ravelin/web\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/RavelinUnits.cmake\")
" COMPONENT ravelin)

if(TARGET ferrolib)
  # A versioned SONAME: callers record libferrolib.so.1. Raise SOVERSION when an export changes
  # in a way an existing caller would notice.
  set_target_properties(ferrolib PROPERTIES VERSION 1.0.0 SOVERSION 1)
  target_include_directories(ferrolib INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  install(TARGETS ferrolib EXPORT ferrolibTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ferrolib
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ferrolib
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ferrolib)
  install(FILES ${PROJECT_SOURCE_DIR}/ferrolib/ferrolib.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
    COMPONENT ferrolib)
  install(EXPORT ferrolibTargets NAMESPACE ferrolib:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/ferrolib
    COMPONENT ferrolib)
  include(CMakePackageConfigHelpers)
  file(WRITE ${PROJECT_BINARY_DIR}/packaging/ferrolibConfig.cmake
    "# find_package(ferrolib) gives the imported target ferrolib::ferrolib.\n"
    "include(\"\${CMAKE_CURRENT_LIST_DIR}/ferrolibTargets.cmake\")\n")
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/packaging/ferrolibConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/ferrolibConfig.cmake
    ${PROJECT_BINARY_DIR}/packaging/ferrolibConfigVersion.cmake
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/ferrolib COMPONENT ferrolib)
  # pkg-config for Makefile, autotools and Meson callers: pkg-config --cflags --libs ferrolib.
  # Written at install time, like the unit, so that it names the prefix it is installed under.
  if(NOT WIN32)
    install(CODE "
      set(RAVELIN_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
      set(RAVELIN_PC_LIBDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}\")
      set(RAVELIN_PC_INCLUDEDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_INCLUDEDIR}\")
      set(PROJECT_VERSION ${PROJECT_VERSION})
      set(pc \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/ferrolib.pc\")
      configure_file(\"${PROJECT_SOURCE_DIR}/packaging/ferrolib.pc.in\" \"\${pc}\" @ONLY)
      message(STATUS \"Installing: \${pc}\")
    " COMPONENT ferrolib)
  endif()
endif()

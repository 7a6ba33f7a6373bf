# What `cmake --install` puts where, and the Debian package built from it (cpack -G DEB).
#
#   bin/ravelin                         the program
#   lib/libferrolib.so, include/ferrolib.h, lib/cmake/ferrolib/   ferrolib and its CMake package
#   share/ravelin/web/                  the web folder (the service copies it to its own folder)
#   share/doc/ravelin/                  README.md, ferrolib.md, a sample config.ini (CR LF)
#   share/applications/ravelin.desktop, share/icons/hicolor/scalable/apps/ravelin.svg
#   lib/systemd/system/ravelin.service  the service (no window, /var/lib/ravelin)
set(RAVELIN_PACKAGING ${PROJECT_SOURCE_DIR}/packaging)

if(WIN32)
  # Windows has a layout of its own: one folder, packed as a ZIP.
  include(RavelinWindowsZip)
  return()
endif()

if(TARGET ravelin)
  install(TARGETS ravelin RUNTIME DESTINATION bin COMPONENT ravelin)
endif()

install(DIRECTORY ${PROJECT_SOURCE_DIR}/web/ DESTINATION share/ravelin/web COMPONENT ravelin)

# The sample settings with the line ends the program reads: CR LF.
set(RAVELIN_SAMPLE_INI ${PROJECT_BINARY_DIR}/packaging/config.ini)
file(WRITE ${RAVELIN_SAMPLE_INI}
  "DEVICE|/dev/ttyUSB0\r\nBAUD|9600\r\nWEBPORT|8080\r\nWEBPASS|choose-a-secret\r\n")
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${RAVELIN_SAMPLE_INI}
  DESTINATION share/doc/ravelin COMPONENT ravelin)
install(FILES ${PROJECT_SOURCE_DIR}/ferrolib/README.md
  DESTINATION share/doc/ravelin RENAME ferrolib.md COMPONENT ravelin)
install(FILES ${RAVELIN_PACKAGING}/ravelin.desktop DESTINATION share/applications
  COMPONENT ravelin)
install(FILES ${RAVELIN_PACKAGING}/ravelin.svg DESTINATION share/icons/hicolor/scalable/apps
  COMPONENT ravelin)

# The unit names the program by its installed path, which is known only at install time (a
# package installs under /usr, a test into a staging folder).
install(CODE "
  set(RAVELIN_BINDIR \"\${CMAKE_INSTALL_PREFIX}/bin\")
  set(RAVELIN_DOCDIR \"\${CMAKE_INSTALL_PREFIX}/share/doc/ravelin\")
  configure_file(\"${RAVELIN_PACKAGING}/ravelin.service.in\"
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system/ravelin.service\" @ONLY)
  message(STATUS \"Installing: \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system/ravelin.service\")
" COMPONENT ravelin)

if(TARGET ferrolib)
  target_include_directories(ferrolib INTERFACE $<INSTALL_INTERFACE:include>)
  install(TARGETS ferrolib EXPORT ferrolibTargets
    LIBRARY DESTINATION lib COMPONENT ferrolib
    RUNTIME DESTINATION bin COMPONENT ferrolib
    ARCHIVE DESTINATION lib COMPONENT ferrolib)
  install(FILES ${PROJECT_SOURCE_DIR}/ferrolib/ferrolib.h DESTINATION include COMPONENT ferrolib)
  install(EXPORT ferrolibTargets NAMESPACE ferrolib:: DESTINATION lib/cmake/ferrolib
    COMPONENT ferrolib)
  include(CMakePackageConfigHelpers)
  file(WRITE ${PROJECT_BINARY_DIR}/packaging/ferrolibConfig.cmake
    "# find_package(ferrolib) gives the imported target ferrolib::ferrolib.\n"
    "include(\"\${CMAKE_CURRENT_LIST_DIR}/ferrolibTargets.cmake\")\n")
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/packaging/ferrolibConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/ferrolibConfig.cmake
    ${PROJECT_BINARY_DIR}/packaging/ferrolibConfigVersion.cmake
    DESTINATION lib/cmake/ferrolib COMPONENT ferrolib)
endif()

# The Debian package: everything above in one package, runtime dependencies from
# dpkg-shlibdeps (dpkg-dev), a post-install that makes the service's user and folder.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME ravelin)
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "window and hidden web panel for one RS-232 device, with the ferrolib library")
  set(CPACK_PACKAGE_CONTACT "ravelin maintainers <ravelin@localhost>")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION misc)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # ferrolib's own folder, so that dpkg-shlibdeps does not look for it among the system's.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/ferrolib)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${RAVELIN_PACKAGING}/postinst)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  include(CPack)
endif()

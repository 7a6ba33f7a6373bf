# ravelin-<version>-win64.msi (target `msi` of the win64 build, made with wixl on Linux): the
# program, ferrolib.dll and the README in Program Files\ravelin; config.ini (never replaced,
# left on removal) and web\ in C:\ProgramData\ravelin; a Start-menu entry; with SERVICE=1 the
# service (packaging/windows/ravelin.wxs.in says what goes where). Same files as the ZIP, built
# from the same rules (RavelinWindowsZip.cmake makes config.ini and the README's CR LF copy).
if(NOT TARGET ravelin OR NOT CMAKE_SIZEOF_VOID_P EQUAL 8)
  return()
endif()
find_program(RAVELIN_WIXL wixl)
find_program(RAVELIN_MSIBUILD msibuild)
if(NOT RAVELIN_WIXL OR NOT RAVELIN_MSIBUILD)
  message(STATUS "wixl or msibuild not found (scripts/setup installs them): no ravelin.msi")
  return()
endif()

set(stage ${PROJECT_BINARY_DIR}/msi)
set(msi ${PROJECT_BINARY_DIR}/ravelin-${PROJECT_VERSION}-win64.msi)
set(wxs ${PROJECT_SOURCE_DIR}/packaging/windows/ravelin.wxs.in)
set(make_msi ${PROJECT_SOURCE_DIR}/cmake/make_msi.cmake)
add_custom_command(OUTPUT ${msi}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${stage}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${stage}
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${PROJECT_SOURCE_DIR}/web ${stage}/web
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:ravelin> $<TARGET_FILE:ferrolib>
          ${RAVELIN_ZIP_FILES}/config.ini ${RAVELIN_ZIP_FILES}/README-Windows.txt ${stage}
  COMMAND ${CMAKE_STRIP} ${stage}/ravelin.exe ${stage}/ferrolib.dll
  COMMAND ${CMAKE_COMMAND} -DSTAGE=${stage} -DVERSION=${PROJECT_VERSION} -DOUT=${msi}
          -DWXS_IN=${wxs} -DWIXL=${RAVELIN_WIXL} -DMSIBUILD=${RAVELIN_MSIBUILD} -P ${make_msi}
  DEPENDS ravelin ferrolib ${wxs} ${make_msi} ${RAVELIN_ZIP_FILES}/config.ini
          ${RAVELIN_ZIP_FILES}/README-Windows.txt
  COMMENT "Building ravelin-${PROJECT_VERSION}-win64.msi"
  VERBATIM)
add_custom_target(msi ALL DEPENDS ${msi})

# Installed, run, upgraded and removed under Wine's msiexec; it changes the build's Wine prefix,
# so alone.
if(RAVELIN_BUILD_TESTS)
  add_test(NAME windows_msi
    COMMAND ${PROJECT_SOURCE_DIR}/tests/wine/msi_test.sh ${CMAKE_BINARY_DIR} ${msi}
            ${PROJECT_VERSION} ${CMAKE_COMMAND} ${make_msi} ${wxs} ${RAVELIN_WIXL}
            ${RAVELIN_MSIBUILD} ${RAVELIN_HOST_BUILD}/ferrolib/libferrolib.so)
  set_tests_properties(windows_msi PROPERTIES LABELS "package;wine;slow" SKIP_RETURN_CODE 77
    TIMEOUT 600 RUN_SERIAL TRUE)
endif()

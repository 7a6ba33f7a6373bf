# ravelin-<version>-win64.zip (cpack in the win64 build): one folder that an operator unpacks and
# starts ravelin.exe in.
#
#   ravelin.exe                          the program (console program with its window)
#   ferrolib.dll, libferrolib.dll.a      ferrolib for x86-64 callers, ferrolib.h
#   x86/ferrolib.dll, x86/libferrolib.dll.a   ferrolib for 32-bit callers (from the win32 build)
#   web/                                 the web folder
#   config.ini                           sample settings without WEBPASS (CR LF line ends)
#   README-Windows.txt, ferrolib.txt     the Windows guide and ferrolib's reference (CR LF)
#
# Every binary is stripped, and carries its version resource (cmake/RavelinWindowsResources.cmake).
# ferrolib's own rule puts its DLL and import library at the top (ferrolib/CMakeLists.txt).
if(NOT TARGET ravelin OR NOT CMAKE_SIZEOF_VOID_P EQUAL 8)
  return()
endif()

install(TARGETS ravelin RUNTIME DESTINATION . COMPONENT ravelin)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/web/ DESTINATION web COMPONENT ravelin)
# No WEBPASS: a known sample secret would open every gateway left with it. The first start
# writes a random one into config.ini (README-Windows.txt says where to find it).
set(RAVELIN_ZIP_FILES ${PROJECT_BINARY_DIR}/packaging)
file(WRITE ${RAVELIN_ZIP_FILES}/config.ini "COM|1\r\nBAUD|9600\r\nWEBPORT|8080\r\n")
# The texts with Windows' line ends, so that Notepad of any age shows their lines.
function(ravelin_crlf_copy from to)
  file(READ ${from} text)
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE ${to} "${text}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${from})
endfunction()
ravelin_crlf_copy(${PROJECT_SOURCE_DIR}/packaging/windows/README-Windows.txt
                  ${RAVELIN_ZIP_FILES}/README-Windows.txt)
ravelin_crlf_copy(${PROJECT_SOURCE_DIR}/ferrolib/README.md ${RAVELIN_ZIP_FILES}/ferrolib.txt)
install(FILES ${RAVELIN_ZIP_FILES}/config.ini ${RAVELIN_ZIP_FILES}/README-Windows.txt
        DESTINATION . COMPONENT ravelin)
install(FILES ${RAVELIN_ZIP_FILES}/ferrolib.txt DESTINATION . COMPONENT ferrolib)
install(FILES ${PROJECT_SOURCE_DIR}/ferrolib/ferrolib.h DESTINATION . COMPONENT ferrolib)

# The 32-bit DLL comes from the win32 preset's build folder; build it before packing.
set(RAVELIN_WIN32_BUILD ${PROJECT_SOURCE_DIR}/build/win32
    CACHE PATH "The i686 build whose ferrolib.dll goes into the ZIP's x86 folder")
install(FILES ${RAVELIN_WIN32_BUILD}/ferrolib/ferrolib.dll
              ${RAVELIN_WIN32_BUILD}/ferrolib/libferrolib.dll.a
        DESTINATION x86 COMPONENT ferrolib)
# Files from another build are no targets of this one, so CPack's stripping passes them by.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\"
                            \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/x86/ferrolib.dll\"
                    RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR \"could not strip x86/ferrolib.dll\")
    endif()
  endif()" COMPONENT ferrolib)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME ravelin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME ravelin-${PROJECT_VERSION}-win64)
set(CPACK_STRIP_FILES ON)
include(CPack)

# The ZIP as an operator gets it: what it holds, and ravelin.exe started from the unpacked
# folder. Skipped until the win32 build has made the 32-bit DLL (and the Linux build ferrolib,
# whose own reader reads the version resources back).
if(RAVELIN_BUILD_TESTS)
  add_test(NAME windows_zip
    COMMAND sh ${PROJECT_SOURCE_DIR}/tests/wine/zip_test.sh ${CMAKE_BINARY_DIR}
            ${RAVELIN_WIN32_BUILD}/ferrolib/ferrolib.dll ravelin-${PROJECT_VERSION}-win64
            ${PROJECT_VERSION} ${RAVELIN_HOST_BUILD}/ferrolib/libferrolib.so)
  set_tests_properties(windows_zip PROPERTIES LABELS "package;wine;slow" SKIP_RETURN_CODE 77
    TIMEOUT 120)
endif()

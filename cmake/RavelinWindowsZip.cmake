# ravelin-<version>-win64.zip (cpack in the win64 build): one folder that an operator unpacks and
# starts ravelin.exe in.
#
#   ravelin.exe                          the program (console program with its window)
#   ferrolib.dll, libferrolib.dll.a      ferrolib for x86-64 callers, ferrolib.h
#   x86/ferrolib.dll, x86/libferrolib.dll.a   ferrolib for 32-bit callers (from the win32 build)
#   web/                                 the web folder
#   config.ini                           sample settings (CR LF line ends)
#   README.md, ferrolib.md
#
# ferrolib's own rule puts its DLL and import library at the top (ferrolib/CMakeLists.txt).
if(NOT TARGET ravelin OR NOT CMAKE_SIZEOF_VOID_P EQUAL 8)
  return()
endif()

install(TARGETS ravelin RUNTIME DESTINATION . COMPONENT ravelin)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/web/ DESTINATION web COMPONENT ravelin)
set(RAVELIN_SAMPLE_INI ${PROJECT_BINARY_DIR}/packaging/config.ini)
file(WRITE ${RAVELIN_SAMPLE_INI}
  "COM|1\r\nBAUD|9600\r\nWEBPORT|8080\r\nWEBPASS|choose-a-secret\r\n")
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${RAVELIN_SAMPLE_INI} DESTINATION .
  COMPONENT ravelin)
install(FILES ${PROJECT_SOURCE_DIR}/ferrolib/README.md DESTINATION . RENAME ferrolib.md
  COMPONENT ravelin)
install(FILES ${PROJECT_SOURCE_DIR}/ferrolib/ferrolib.h DESTINATION . COMPONENT ferrolib)

# The 32-bit DLL comes from the win32 preset's build folder; build it before packing.
set(RAVELIN_WIN32_BUILD ${PROJECT_SOURCE_DIR}/build/win32
    CACHE PATH "The i686 build whose ferrolib.dll goes into the ZIP's x86 folder")
install(FILES ${RAVELIN_WIN32_BUILD}/ferrolib/ferrolib.dll
              ${RAVELIN_WIN32_BUILD}/ferrolib/libferrolib.dll.a
        DESTINATION x86 COMPONENT ferrolib)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME ravelin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME ravelin-${PROJECT_VERSION}-win64)
set(CPACK_STRIP_FILES ON)
include(CPack)

# The ZIP as an operator gets it: what it holds, and ravelin.exe started from the unpacked
# folder. Skipped until the win32 build has made the 32-bit DLL.
if(RAVELIN_BUILD_TESTS)
  add_test(NAME windows_zip
    COMMAND sh ${PROJECT_SOURCE_DIR}/tests/wine/zip_test.sh ${CMAKE_BINARY_DIR}
            ${RAVELIN_WIN32_BUILD}/ferrolib/ferrolib.dll ravelin-${PROJECT_VERSION}-win64)
  set_tests_properties(windows_zip PROPERTIES LABELS "package;wine;slow" SKIP_RETURN_CODE 77
    TIMEOUT 120)
endif()

# Windows builds on Linux run their own programs (test discovery, CTest) under Wine through
# <build>/wine-run, which keeps a Wine prefix per build folder (<build>/wineprefix) and runs
# every program inside scripts/no-console. RAVELIN_WINE names the loader: wine64 for x86-64,
# wine for i686.
if(NOT (WIN32 AND CMAKE_CROSSCOMPILING))
  return()
endif()
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(RAVELIN_WINE wine64 CACHE STRING "Wine loader for this build's programs")
else()
  set(RAVELIN_WINE wine CACHE STRING "Wine loader for this build's programs")
endif()
find_program(RAVELIN_WINE_PROGRAM NAMES ${RAVELIN_WINE} PATHS /usr/lib/wine NO_CACHE)
if(NOT RAVELIN_WINE_PROGRAM)
  message(FATAL_ERROR "${RAVELIN_WINE} not found: scripts/setup installs Wine")
endif()
# The prefix is made by the 64-bit loader where one is installed (see wine-run.in).
find_program(RAVELIN_WINE_BOOT NAMES wine64 PATHS /usr/lib/wine NO_CACHE)
if(NOT RAVELIN_WINE_BOOT)
  set(RAVELIN_WINE_BOOT ${RAVELIN_WINE_PROGRAM})
endif()
# Some kernels run no 32-bit programs, and so no 32-bit Wine, unless qemu-i386 is registered to
# run them (scripts/setup does). Without either, test programs are registered whole instead of
# test by test (listing their tests means running them) and report themselves skipped.
execute_process(COMMAND ${CMAKE_COMMAND} -E env QEMU_RESERVED_VA=0xffff0000
                        ${RAVELIN_WINE_PROGRAM} --version
                RESULT_VARIABLE wine_rc OUTPUT_QUIET ERROR_QUIET)
if(NOT wine_rc EQUAL 0)
  set(RAVELIN_EMULATOR_FAILS ON)
  message(STATUS "${RAVELIN_WINE_PROGRAM} does not run here: the Windows tests will be skipped")
elseif(CMAKE_SIZEOF_VOID_P EQUAL 4 AND EXISTS /proc/sys/fs/binfmt_misc/qemu-i386)
  # 32-bit Wine under qemu-i386 takes seconds per start: each test program runs once, whole,
  # instead of once per test.
  file(READ /proc/sys/fs/binfmt_misc/qemu-i386 qemu_i386)
  if(qemu_i386 MATCHES "^enabled")
    set(RAVELIN_WINE_WHOLE_PROGRAMS ON)
    message(STATUS "32-bit programs run under qemu-i386: each test program is one test")
  endif()
endif()
set(RAVELIN_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.in ${CMAKE_BINARY_DIR}/wine-run @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                WORLD_READ WORLD_EXECUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run)
add_custom_target(wine_prefix ALL
  COMMAND ${CMAKE_BINARY_DIR}/wine-run --init
  COMMENT "Wine prefix of this build folder"
  VERBATIM)

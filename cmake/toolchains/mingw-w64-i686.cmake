# Cross build for i686 Windows with Debian's mingw-w64 (the -posix compilers: the -win32 ones
# lack std::thread and std::mutex). libgcc, libstdc++ and winpthread are linked statically, so
# the programs and DLLs need no runtime DLL beside them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(RAVELIN_MINGW_TRIPLE i686-w64-mingw32)

set(CMAKE_C_COMPILER ${RAVELIN_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${RAVELIN_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${RAVELIN_MINGW_TRIPLE}-windres)
set(CMAKE_DLLTOOL ${RAVELIN_MINGW_TRIPLE}-dlltool)

# SSE2 arithmetic instead of x87: x87 rounds through 80-bit registers, which breaks the correct
# rounding of the text-to-number conversion.
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# The mingw-w64 sysroot, and /usr/local/<triple> where scripts/setup installs the cross-built
# GoogleTest.
set(CMAKE_FIND_ROOT_PATH /usr/${RAVELIN_MINGW_TRIPLE} /usr/local/${RAVELIN_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# zlib (Debian's libz-mingw-w64-dev) goes into the programs statically: no zlib1.dll beside them.
set(ZLIB_USE_STATIC_LIBS ON)

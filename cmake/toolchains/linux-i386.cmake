# A 32-bit x86 Linux build (gcc -m32, Debian's multilib) of ferrolib and its tests: the 32-bit
# calling conventions checked where 32-bit Windows programs cannot run. On a kernel that runs no
# 32-bit programs the build's programs run under qemu-i386.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
# SSE2 arithmetic, as in the i686 Windows build.
set(CMAKE_C_FLAGS_INIT "-m32 -msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-m32 -msse2 -mfpmath=sse")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")

# GoogleTest built -m32 by scripts/setup; the host's 64-bit packages must not be found.
set(CMAKE_FIND_ROOT_PATH /usr/local/i386-linux-gnu /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu/cmake /usr/lib/cmake)

execute_process(COMMAND /lib/ld-linux.so.2 --version RESULT_VARIABLE ravelin_i386_rc
                OUTPUT_QUIET ERROR_QUIET)
if(NOT ravelin_i386_rc EQUAL 0)
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-i386)
endif()

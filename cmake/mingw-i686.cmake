# Cross build for 32-bit Windows with the i686 mingw-w64 compilers (Debian:
# g++-mingw-w64-i686). The executables are PE32 console programs that need only
# the DLLs every Windows has (KERNEL32, msvcrt, WINMM): libgcc, libstdc++ and
# the thread library are linked in statically.
#
# The compilers with the POSIX thread model: GoogleTest needs std::mutex, which
# the win32 thread model of this GCC lacks. The program itself starts no thread.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(ANC_MINGW_PREFIX i686-w64-mingw32)
set(CMAKE_C_COMPILER ${ANC_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ANC_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${ANC_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${ANC_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# The C runtime's math.h names M_PI only when asked, in strict C++ mode.
set(CMAKE_CXX_FLAGS_INIT "-D_USE_MATH_DEFINES")

# ctest runs the cross-built test programs through Wine, each run in a Wine
# prefix of its own that is created before and removed after.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run)

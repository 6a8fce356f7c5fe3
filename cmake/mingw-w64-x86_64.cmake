# Cross build for 64-bit Windows with Debian's mingw-w64 compilers:
#   cmake -S . -B build/win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
# The POSIX thread flavour of the compilers is used (its C++ runtime has
# std::thread and std::mutex); every program is linked statically, so a
# folder of .exe files runs on a plain Windows machine with nothing installed.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CLA_MINGW_PREFIX x86_64-w64-mingw32)

find_program(CMAKE_C_COMPILER NAMES ${CLA_MINGW_PREFIX}-gcc-posix ${CLA_MINGW_PREFIX}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${CLA_MINGW_PREFIX}-g++-posix ${CLA_MINGW_PREFIX}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${CLA_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${CLA_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# binmode.o: files the C runtime opens are binary unless asked otherwise.
set(CMAKE_EXE_LINKER_FLAGS_INIT
  "-static -static-libgcc -static-libstdc++ /usr/${CLA_MINGW_PREFIX}/lib/binmode.o")
# Programs built for the host are run under Wine when CMake or CTest needs to.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
# GCC 12 makes false -Wrestrict reports inside std::string's operator+
# (a known fault of that release, also seen in the native -O3 build), which
# -Werror would stop on.
set(CMAKE_CXX_FLAGS_INIT "-Wno-restrict -include ${CMAKE_CURRENT_LIST_DIR}/mingw-posix.h")

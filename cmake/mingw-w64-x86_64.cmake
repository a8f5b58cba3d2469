# Cross-compiles for Windows x64 with Debian's MinGW-w64 (POSIX threads flavour).
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(LUMARET_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${LUMARET_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${LUMARET_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${LUMARET_MINGW_TRIPLE}-windres)

# Libraries come from the toolchain's own sysroot (zlib among them) and from the codec
# prefix that scripts/setup.sh builds; never from the host.
get_filename_component(LUMARET_MINGW_PREFIX "${CMAKE_CURRENT_LIST_DIR}/../third_party/mingw" ABSOLUTE)
set(CMAKE_FIND_ROOT_PATH /usr/${LUMARET_MINGW_TRIPLE} ${LUMARET_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The MinGW runtime (libgcc, libstdc++, winpthread) goes inside each .exe, so a program
# needs no DLL beyond the ONNX Runtime ones.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -static")

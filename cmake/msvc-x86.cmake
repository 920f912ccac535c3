# Flags for a build with Microsoft's compiler (32-bit, x86):
#   cmake -S . -B build-msvc -G "Visual Studio 17 2022" -A Win32 ^
#         -DCMAKE_TOOLCHAIN_FILE=cmake/msvc-x86.cmake
# (with vcpkg's zlib, give vcpkg.cmake as CMAKE_TOOLCHAIN_FILE and this file
# as VCPKG_CHAINLOAD_TOOLCHAIN_FILE).
# The sources are UTF-8; without /utf-8 the compiler reads them in the
# system's code page.
set(CMAKE_C_FLAGS_INIT "/utf-8")
set(CMAKE_CXX_FLAGS_INIT "/utf-8")

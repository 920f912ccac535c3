# Cross-build for 32-bit Windows: clang in mingw-w64's mode with Debian's
# mingw-w64 headers and libraries (GCC's libstdc++, posix thread model) and
# lld, so that every module gets a PDB that Microsoft's debuggers read:
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake
# Test programs run under Wine through cmake/wine-run.sh.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(QZ_MINGW_PREFIX i686-w64-mingw32)
set(CMAKE_C_COMPILER clang-14)
set(CMAKE_CXX_COMPILER clang++-14)
set(CMAKE_C_COMPILER_TARGET ${QZ_MINGW_PREFIX})
set(CMAKE_CXX_COMPILER_TARGET ${QZ_MINGW_PREFIX})
set(CMAKE_RC_COMPILER ${QZ_MINGW_PREFIX}-windres)

# GCC's own part of the toolchain (libstdc++, libgcc, crtbegin.o), which
# clang does not find by itself under Debian's "<version>-posix" folder.
# The posix thread model: std::thread and std::mutex need it.
file(GLOB QZ_MINGW_GCC_DIRS LIST_DIRECTORIES true /usr/lib/gcc/${QZ_MINGW_PREFIX}/*-posix)
list(SORT QZ_MINGW_GCC_DIRS COMPARE NATURAL ORDER DESCENDING)
list(GET QZ_MINGW_GCC_DIRS 0 QZ_MINGW_GCC_DIR)
# libstdc++'s templates are instantiated in our own objects, not taken from
# its archive: lld 14 drops the unwinding tables of GCC's COMDAT functions
# there (".eh_frame$<name>"), and an exception thrown through one of them
# (std::wstring's allocation) would end the program. A copy of c++config.h
# without its extern templates comes first.
set(QZ_MINGW_CXX_CONFIG_DIR ${CMAKE_BINARY_DIR}/qz-libstdcxx-config)
file(READ ${QZ_MINGW_GCC_DIR}/include/c++/${QZ_MINGW_PREFIX}/bits/c++config.h QZ_MINGW_CXX_CONFIG)
string(REPLACE "# define _GLIBCXX_EXTERN_TEMPLATE 1\n" "# define _GLIBCXX_EXTERN_TEMPLATE 0\n"
       QZ_MINGW_CXX_CONFIG "${QZ_MINGW_CXX_CONFIG}")
file(WRITE ${QZ_MINGW_CXX_CONFIG_DIR}/bits/c++config.h.tmp "${QZ_MINGW_CXX_CONFIG}")
configure_file(${QZ_MINGW_CXX_CONFIG_DIR}/bits/c++config.h.tmp ${QZ_MINGW_CXX_CONFIG_DIR}/bits/c++config.h COPYONLY)
set(QZ_MINGW_CXX_INCLUDES "-nostdinc++ -isystem ${QZ_MINGW_CXX_CONFIG_DIR} -isystem ${QZ_MINGW_GCC_DIR}/include/c++ \
-isystem ${QZ_MINGW_GCC_DIR}/include/c++/${QZ_MINGW_PREFIX} -isystem ${QZ_MINGW_GCC_DIR}/include/c++/backward")

# CodeView debug information, which lld gathers into the PDBs; the compile
# flags also reach the link, where clang does not use them. Thread-local
# variables are the system's own (clang's CodeView cannot describe emulated
# ones); only the few that libstdc++'s templates reach (std::call_once's)
# are emulated in GCC's libstdc++, see tests/CMakeLists.txt.
set(QZ_MINGW_C_FLAGS "-gcodeview -Wno-unused-command-line-argument")
set(CMAKE_C_FLAGS_INIT "${QZ_MINGW_C_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${QZ_MINGW_C_FLAGS} ${QZ_MINGW_CXX_INCLUDES}")

set(CMAKE_FIND_ROOT_PATH /usr/${QZ_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# zlib from libz-mingw-w64-dev, linked in, so no zlib1.dll is needed.
set(ZLIB_USE_STATIC_LIBS ON)

# Every module uses the system's msvcrt.dll, so that the heap and errno are
# shared between the downloader and its platform library; GCC's own
# run-time (libgcc with GCC's crtbegin.o for its DWARF unwinding tables,
# libstdc++, winpthreads) is linked into each module.
# (-static takes the static form of every library that has one; msvcrt.dll
# and the system DLLs only come as import libraries.)
# Windows Vista (6.0) in the PE header: the modules import GetTickCount64
# and SetFileInformationByHandle, which older versions lack.
# Each module's PDB beside it (--pdb=), named in its CodeView record by its
# file name alone, so that no build path goes out with the binaries.
set(QZ_MINGW_LINK_FLAGS "-fuse-ld=lld-14 -B${QZ_MINGW_GCC_DIR} -L${QZ_MINGW_GCC_DIR} \
-static -static-libgcc -static-libstdc++ -lpthread \
-Wl,--major-subsystem-version,6,--minor-subsystem-version,0,--major-os-version,6,--minor-os-version,0 \
-Wl,--pdb= -Wl,--Xlink=-pdbaltpath:%_PDB%")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${QZ_MINGW_LINK_FLAGS}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${QZ_MINGW_LINK_FLAGS}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${QZ_MINGW_LINK_FLAGS}")

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)

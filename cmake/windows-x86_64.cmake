# Cross build for 64-bit Windows with Debian's MinGW-w64 compilers (the POSIX-thread variant,
# whose libstdc++ has std::thread and std::mutex). The libraries are the ones that
# scripts/build_windows.sh cross-builds: -DULX_WINDOWS_DEPS=<its folder> (or the environment
# variable of that name). Programs are linked statically, so that they import only Windows'
# own DLLs, and run under Wine when CMake or CTest runs them here.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ULX_WINDOWS_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${ULX_WINDOWS_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ULX_WINDOWS_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ULX_WINDOWS_TRIPLE}-windres)
set(CMAKE_AR ${ULX_WINDOWS_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${ULX_WINDOWS_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT ULX_WINDOWS_DEPS AND DEFINED ENV{ULX_WINDOWS_DEPS})
  set(ULX_WINDOWS_DEPS $ENV{ULX_WINDOWS_DEPS})
endif()
# try_compile projects read this file again: hand the folder on to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ULX_WINDOWS_DEPS)

# Headers and libraries only from the MinGW sysroot (zlib is there), the cross-built
# libraries and the folder of the header-only libraries' own include folders; never from the
# build machine. Programs (the code generators, Wine) come from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${ULX_WINDOWS_TRIPLE})
if(ULX_WINDOWS_DEPS)
  list(APPEND CMAKE_FIND_ROOT_PATH ${ULX_WINDOWS_DEPS} ${ULX_WINDOWS_DEPS}/host-headers)
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Not the build machine's Boost CMake package: FindBoost finds the headers in the root.
set(Boost_NO_BOOST_CMAKE ON)
# The static archives, not the import libraries of DLLs (MinGW's zlib has both).
set(OPENSSL_USE_STATIC_LIBS ON)
set(ZLIB_USE_STATIC_LIBS ON)

# Hardening: stack protector (its runtime, libssp, comes in statically with it), ASLR with
# 64-bit entropy and a non-executable stack and heap. Everything from the compiler's own
# runtime (libgcc, libstdc++, winpthread) is linked in.
set(CMAKE_C_FLAGS_INIT "-fstack-protector-strong")
set(CMAKE_CXX_FLAGS_INIT "-fstack-protector-strong")
set(ulx_windows_link "-static -static-libgcc -static-libstdc++ -fstack-protector-strong")
string(APPEND ulx_windows_link " -Wl,--dynamicbase,--nxcompat,--high-entropy-va")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${ulx_windows_link}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${ulx_windows_link}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${ulx_windows_link}")

# Cross-built tests run under Wine (ctest, and gtest_discover_tests at build time), started
# without address randomisation: a randomised layout now and then takes the address Wine maps
# its shared data at, and the program never starts.
find_program(ULX_WINE NAMES wine64 wine PATHS /usr/lib/wine)
find_program(ULX_SETARCH setarch)
if(ULX_WINE AND ULX_SETARCH)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ULX_SETARCH} -R ${ULX_WINE})
elseif(ULX_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ULX_WINE})
endif()

# Cross build for 64-bit Windows with Debian's mingw-w64 compiler (the
# posix-thread variant, for std::thread and std::mutex). Libraries are found
# only in the dependency prefix made by scripts/build-windows-deps: the folder
# named by VELT_WINDOWS_DEPS, else the current one of its default cache.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VELT_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VELT_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VELT_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${VELT_MINGW}-windres)
set(CMAKE_AR ${VELT_MINGW}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${VELT_MINGW}-ranlib CACHE FILEPATH "")

if(DEFINED ENV{VELT_WINDOWS_DEPS} AND NOT "$ENV{VELT_WINDOWS_DEPS}" STREQUAL "")
  set(VELT_WINDOWS_DEPS "$ENV{VELT_WINDOWS_DEPS}")
else()
  set(VELT_WINDOWS_DEPS "$ENV{HOME}/.cache/velt-windows-deps/current")
endif()
# GoogleTest for the test programs: its own prefix, made by the same script.
if(DEFINED ENV{VELT_WINDOWS_GTEST} AND NOT "$ENV{VELT_WINDOWS_GTEST}" STREQUAL "")
  set(VELT_WINDOWS_GTEST "$ENV{VELT_WINDOWS_GTEST}")
else()
  get_filename_component(VELT_WINDOWS_GTEST "${VELT_WINDOWS_DEPS}/../googletest-current" ABSOLUTE)
endif()
# try_compile projects see the same prefixes.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELT_WINDOWS_DEPS VELT_WINDOWS_GTEST)

set(CMAKE_FIND_ROOT_PATH ${VELT_WINDOWS_DEPS} ${VELT_WINDOWS_GTEST} /usr/${VELT_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the prefix's .pc files only, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} "${VELT_WINDOWS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

set(OPENSSL_ROOT_DIR ${VELT_WINDOWS_DEPS})
set(OPENSSL_USE_STATIC_LIBS TRUE)

# One program file: the C and C++ runtimes and the thread library are linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

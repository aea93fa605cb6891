# Cross-compiles quillon for 64-bit Windows with Debian's mingw-w64 (posix threads).
# scripts/build-windows.sh sets the two folders below:
#   QUILLON_MINGW_PREFIX   OpenSSL, SQLite and libcurl built statically for Windows
#   QUILLON_MINGW_HEADERS  links to the header-only libraries (Boost, toml++, fmt)
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# try_compile projects read this file again without the cache, so the folders also
# come through the environment.
foreach(var QUILLON_MINGW_PREFIX QUILLON_MINGW_HEADERS)
  if(NOT ${var} AND DEFINED ENV{${var}})
    set(${var} $ENV{${var}})
  endif()
  if(${var})
    set(ENV{${var}} ${${var}})
  endif()
endforeach()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUILLON_MINGW_PREFIX QUILLON_MINGW_HEADERS)

set(CMAKE_FIND_ROOT_PATH ${QUILLON_MINGW_PREFIX} /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Boost and fmt are used header-only; their package files for this build live beside
# this file and define the targets the project links to.
set(CMAKE_FIND_PACKAGE_PREFER_CONFIG ON)
set(Boost_DIR ${CMAKE_CURRENT_LIST_DIR}/mingw CACHE PATH "" FORCE)
set(fmt_DIR ${CMAKE_CURRENT_LIST_DIR}/mingw CACHE PATH "" FORCE)
set(OPENSSL_USE_STATIC_LIBS ON)
set(OPENSSL_ROOT_DIR ${QUILLON_MINGW_PREFIX})

set(CMAKE_C_STANDARD_INCLUDE_DIRECTORIES ${QUILLON_MINGW_PREFIX}/include)
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${QUILLON_MINGW_HEADERS} ${QUILLON_MINGW_PREFIX}/include)

# Windows 10 APIs; libcurl is linked statically.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00 -DCURL_STATICLIB")
# One self-contained .exe: libstdc++, libgcc and winpthreads linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# What the static OpenSSL, libcurl and Asio need from Windows, after every library.
set(CMAKE_CXX_STANDARD_LIBRARIES "-lws2_32 -lmswsock -lcrypt32 -lbcrypt -liphlpapi -luserenv -ladvapi32 -lshell32 -luser32 -lkernel32")

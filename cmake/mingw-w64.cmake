# Windows x86-64 cross build with mingw-w64 (posix threads). The crypto libraries and GoogleTest are looked up
# in OSKAVEL_WIN_DEPS, a prefix made by scripts/windows-test.sh (which always names it).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

if(NOT OSKAVEL_WIN_DEPS)
  if(DEFINED ENV{OSKAVEL_WIN_DEPS})
    set(OSKAVEL_WIN_DEPS $ENV{OSKAVEL_WIN_DEPS})
  else()
    get_filename_component(OSKAVEL_WIN_DEPS ${CMAKE_CURRENT_LIST_DIR}/../build/windows-deps ABSOLUTE)
  endif()
endif()
set(OSKAVEL_WIN_DEPS ${OSKAVEL_WIN_DEPS} CACHE PATH "Prefix of the cross-built crypto libraries and GoogleTest")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES OSKAVEL_WIN_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${OSKAVEL_WIN_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# No runtime DLL to ship: libstdc++, libgcc and winpthread are linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

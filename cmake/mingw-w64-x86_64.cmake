# Cross-building for 64-bit Windows with Debian's mingw-w64 (the -posix thread variant, for
# std::thread). Libraries built for Windows live in OMBRANT_WINDOWS_SYSROOT (made by
# scripts/build-windows.sh); JUCE's CMake package and its juceaide are the Linux ones, as
# installed.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

if(NOT OMBRANT_WINDOWS_SYSROOT)
    set(OMBRANT_WINDOWS_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../build-windows/sysroot")
endif()
get_filename_component(OMBRANT_WINDOWS_SYSROOT "${OMBRANT_WINDOWS_SYSROOT}" ABSOLUTE)
set(OMBRANT_WINDOWS_SYSROOT "${OMBRANT_WINDOWS_SYSROOT}" CACHE PATH "Libraries built for Windows")

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 "${OMBRANT_WINDOWS_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# No MinGW runtime DLLs to ship beside the bundle or the test binary.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

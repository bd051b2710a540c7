# Cross toolchain: 64-bit Windows with MinGW-w64 (posix threads, so
# std::thread and std::mutex work), against the Windows headers and import
# libraries the cross compiler ships. Programs run under Wine (see
# cmake/wine-run), which ctest uses as the emulator.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(DV_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${DV_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${DV_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${DV_MINGW_TRIPLE}-windres)
set(CMAKE_OBJDUMP ${DV_MINGW_TRIPLE}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${DV_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C++ run-time and the thread library are linked in, so the binaries
# need no MinGW DLLs beside them; a DLL exports only its own code, never
# the run-time's (an exported copy would clash with the importer's own).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -Wl,--exclude-libs,ALL")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -Wl,--exclude-libs,ALL")

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run)

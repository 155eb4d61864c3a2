# Cross-builds for 64-bit Windows with Debian's mingw-w64 g++ (POSIX threads, for std::thread
# and std::mutex). The GCC runtime and winpthread are linked statically, so the programs run
# under Wine, or on Windows, without DLLs beside them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(OSTRIN_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${OSTRIN_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${OSTRIN_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${OSTRIN_MINGW_TRIPLE}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${OSTRIN_MINGW_TRIPLE})
# Libraries and headers come from the target's root and the dependencies' prefixes only;
# programs run during the build come from the machine.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -static")

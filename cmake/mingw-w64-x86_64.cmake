# Cross-build for Windows x86-64 with MinGW-w64 (POSIX thread model), programs
# run under Wine. Everything is linked statically against the GCC runtime and
# winpthread, so the executables and DLLs need nothing beside them but each other.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MINGW_TRIPLE x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER ${MINGW_TRIPLE}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER ${MINGW_TRIPLE}-g++-posix REQUIRED)
find_program(CMAKE_RC_COMPILER ${MINGW_TRIPLE}-windres)

# Header-only libraries of the build host (the JSON libraries) are the
# same for every target, but adding the host's whole /usr/include would put its
# C library in front of MinGW's. An overlay with just those headers and their
# CMake packages joins the search roots instead.
set(SUITE_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
foreach(link IN ITEMS include/rapidjson include/nlohmann share/cmake/nlohmann_json)
  if(EXISTS /usr/${link} AND NOT EXISTS ${SUITE_HOST_HEADERS}/${link})
    get_filename_component(parent ${SUITE_HOST_HEADERS}/${link} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK /usr/${link} ${SUITE_HOST_HEADERS}/${link} SYMBOLIC)
  endif()
endforeach()

set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLE} ${SUITE_HOST_HEADERS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Tests, test discovery and custom commands run the programs through Wine, in a
# prefix of their own inside the build folder.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-exec.sh ${CMAKE_BINARY_DIR}/wineprefix)

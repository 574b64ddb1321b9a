# The headless fake backend, built on the window's shared half like the real
# ones (paneshell/libraries.cmake declares that half). It is test support: the
# shell's unit tests, the fuzzers and the benchmarks each include this file,
# and the first of them declares the library.
include_guard(GLOBAL)
find_package(nlohmann_json REQUIRED)
find_package(Threads REQUIRED)

# The reader of the call channel's page scripts (header-only, no toolkit): for
# the fake, the channel's own tests and the WebView2 test runtime alike.
add_library(channel_script_reader INTERFACE)
target_include_directories(channel_script_reader INTERFACE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(channel_script_reader INTERFACE nlohmann_json::nlohmann_json)

add_library(toolkit_fake STATIC ${CMAKE_CURRENT_LIST_DIR}/fake_toolkit.cpp)
target_include_directories(toolkit_fake PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(toolkit_fake PUBLIC channel_script_reader toolkit_channel toolkit_window_core paneshell_worker_pool
  nlohmann_json::nlohmann_json Threads::Threads)
suite_target_defaults(toolkit_fake)

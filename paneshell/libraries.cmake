# The shell's parts that need no web view and no platform code: the bridge (its
# reply encoding and worker pool) and the headless fake backend. The shell, its
# unit tests and the benchmarks link them, and so does the fuzz build, which
# leaves the rest of the shell out and includes this file on its own.
find_package(nlohmann_json REQUIRED)
find_package(Threads REQUIRED)

add_library(paneshell_bridge STATIC
  ${CMAKE_CURRENT_LIST_DIR}/bridge.cpp
  ${CMAKE_CURRENT_LIST_DIR}/reply_encoding.cpp
  ${CMAKE_CURRENT_LIST_DIR}/worker_pool.cpp)
target_include_directories(paneshell_bridge PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(paneshell_bridge PUBLIC tradecore nlohmann_json::nlohmann_json Threads::Threads)
suite_target_defaults(paneshell_bridge)

# The headless fake backend for unit tests and fuzzers.
add_library(toolkit_fake STATIC ${CMAKE_CURRENT_LIST_DIR}/toolkit/fake_toolkit.cpp)
target_include_directories(toolkit_fake PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(toolkit_fake PUBLIC nlohmann_json::nlohmann_json Threads::Threads)
suite_target_defaults(toolkit_fake)

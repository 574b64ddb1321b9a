# The shell's parts that need no web view and no platform code: the worker
# pool, the bridge (with its reply encoding) and the headless fake backend. The shell, its
# unit tests and the benchmarks link them, and so does the fuzz build, which
# leaves the rest of the shell out and includes this file on its own.
find_package(nlohmann_json REQUIRED)
find_package(Threads REQUIRED)

# The one thread pool: the bridge's workers and the toolkit's threads.
add_library(paneshell_worker_pool STATIC ${CMAKE_CURRENT_LIST_DIR}/worker_pool.cpp)
target_include_directories(paneshell_worker_pool PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(paneshell_worker_pool PUBLIC Threads::Threads)
suite_target_defaults(paneshell_worker_pool)

add_library(paneshell_bridge STATIC
  ${CMAKE_CURRENT_LIST_DIR}/bridge.cpp
  ${CMAKE_CURRENT_LIST_DIR}/reply_encoding.cpp)
target_include_directories(paneshell_bridge PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(paneshell_bridge PUBLIC paneshell_worker_pool tradecore nlohmann_json::nlohmann_json Threads::Threads)
suite_target_defaults(paneshell_bridge)

# The headless fake backend for unit tests and fuzzers.
add_library(toolkit_fake STATIC ${CMAKE_CURRENT_LIST_DIR}/toolkit/fake_toolkit.cpp)
target_include_directories(toolkit_fake PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(toolkit_fake PUBLIC nlohmann_json::nlohmann_json Threads::Threads)
suite_target_defaults(toolkit_fake)

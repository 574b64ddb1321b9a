# The shell's parts that need no web view and no platform code: the worker
# pool, the bridge (with its reply encoding) and the toolkit's shared half.
# The shell, its unit tests and the benchmarks link them, and so does the fuzz
# build, which leaves the rest of the shell out and includes this file on its
# own.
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

# The call channel's platform-neutral half, shared by every backend, and how
# the outcome of an evaluated script reads from its JSON completion value.
add_library(toolkit_channel STATIC ${CMAKE_CURRENT_LIST_DIR}/toolkit/call_channel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/toolkit/script_outcome.cpp)
target_include_directories(toolkit_channel PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(toolkit_channel PUBLIC nlohmann_json::nlohmann_json)
suite_target_defaults(toolkit_channel)

# The shared half of every window: handlers, open or closed, the callers
# waiting for the UI thread, the navigation rules, the crash recovery, and the
# text both backends build alike (colours, page addresses).
add_library(toolkit_window_core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/toolkit/window_core.cpp
  ${CMAKE_CURRENT_LIST_DIR}/toolkit/navigation_rules.cpp
  ${CMAKE_CURRENT_LIST_DIR}/toolkit/crash_recovery.cpp
  ${CMAKE_CURRENT_LIST_DIR}/toolkit/window_place.cpp
  ${CMAKE_CURRENT_LIST_DIR}/toolkit/color.cpp
  ${CMAKE_CURRENT_LIST_DIR}/toolkit/uri_text.cpp)
target_include_directories(toolkit_window_core PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(toolkit_window_core PUBLIC nlohmann_json::nlohmann_json)
suite_target_defaults(toolkit_window_core)

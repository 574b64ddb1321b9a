# The shell against python3-webview with the same page and bridge, and against a
# bare WebKitGTK window with the same page (the floor for start-up time and
# memory on this engine); needs a display:
#   xvfb-run -a cmake --build build/default --target bench_shell
if(TARGET paneshell)
  add_executable(bare_webkit peers/bare_webkit.cpp)
  target_link_libraries(bare_webkit PRIVATE PkgConfig::WEBKIT)
  suite_target_defaults(bare_webkit)
  add_custom_target(bench_shell
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/shell_bench.py --paneshell $<TARGET_FILE:paneshell>
            --bare $<TARGET_FILE:bare_webkit>
    DEPENDS paneshell bare_webkit
    USES_TERMINAL VERBATIM)
endif()

# The time the page is gone after its web process is killed (median of 10
# rounds, two kills each); needs a display, about two and a half minutes:
#   xvfb-run -a cmake --build build/default --target bench_recovery
if(TARGET paneshell)
  add_custom_target(bench_recovery
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/recovery_time.py --paneshell $<TARGET_FILE:paneshell>
    DEPENDS paneshell
    USES_TERMINAL VERBATIM)
endif()

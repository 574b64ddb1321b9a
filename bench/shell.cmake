# The shell against python3-webview with the same page and bridge; needs a
# display: `xvfb-run -a cmake --build build/default --target bench_shell`.
if(TARGET paneshell)
  find_package(Python3 COMPONENTS Interpreter)
  add_custom_target(bench_shell
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/shell_bench.py --paneshell $<TARGET_FILE:paneshell>
    DEPENDS paneshell
    USES_TERMINAL VERBATIM)
endif()

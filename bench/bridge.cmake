# The bridge: caller-side cost of a request, the reply script, and replies per
# second through the pool into the headless window.
if(TARGET paneshell_bridge AND TARGET toolkit_fake)
  suite_add_bench(NAME bridge_bench SOURCES bridge_bench.cpp LIBS paneshell_bridge toolkit_fake)
endif()

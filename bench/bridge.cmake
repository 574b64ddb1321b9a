# The bridge: caller-side cost of a request, the reply script, and replies per
# second through the pool into the headless window.
if(TARGET paneshell_bridge)
  # The fake is test support; a build with the tests has declared it already.
  include(${PROJECT_SOURCE_DIR}/tests/paneshell/support/fake_toolkit.cmake)
  suite_add_bench(NAME bridge_bench SOURCES bridge_bench.cpp LIBS paneshell_bridge toolkit_fake)
endif()

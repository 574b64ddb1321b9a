# Reliability: the cassette reader, the whole scan over mutated replies, the
# bridge's request and its reply encoder.
#
# libFuzzer steers by the coverage of the code under test, so the libraries get
# the coverage instrumentation too (the fuzzer runtime itself is linked only into
# the fuzz targets).
# They are also optimised a little (-O1, as is usual for fuzzing with
# AddressSanitizer): a scan over the sample parses some 370 kB of JSON per input.
foreach(lib poolsift language)
  if(TARGET ${lib})
    target_compile_options(${lib} PRIVATE -fsanitize=fuzzer-no-link -O1)
  endif()
endforeach()

suite_add_fuzzer(NAME fuzz_cassette SOURCES cassette_fuzzer.cpp LIBS poolsift)
suite_add_fuzzer(NAME fuzz_scan SOURCES scan_fuzzer.cpp LIBS poolsift)
target_compile_definitions(fuzz_scan PRIVATE FUZZ_SAMPLE_SCAN="${PROJECT_SOURCE_DIR}/examples/sample-scan.jsonl")

# The bridge, its worker pool, the headless window and the engine stand-in. The
# fuzz build leaves the shell out (no web view needed), so their sources are
# compiled here when the shell's own targets do not exist.
if(TARGET paneshell_bridge AND TARGET toolkit_fake)
  set(FUZZ_BRIDGE_LIBS paneshell_bridge toolkit_fake)
else()
  find_package(nlohmann_json REQUIRED)
  find_package(Threads REQUIRED)
  add_library(bridge_under_fuzz STATIC
    ${PROJECT_SOURCE_DIR}/paneshell/bridge.cpp
    ${PROJECT_SOURCE_DIR}/paneshell/reply_encoding.cpp
    ${PROJECT_SOURCE_DIR}/paneshell/worker_pool.cpp
    ${PROJECT_SOURCE_DIR}/paneshell/toolkit/fake_toolkit.cpp
    ${PROJECT_SOURCE_DIR}/tradecore/src/engine.cpp
    ${PROJECT_SOURCE_DIR}/tradecore/src/dispatch.cpp)
  target_include_directories(bridge_under_fuzz PUBLIC
    ${PROJECT_SOURCE_DIR}/paneshell ${PROJECT_SOURCE_DIR}/tradecore/include)
  target_link_libraries(bridge_under_fuzz PUBLIC nlohmann_json::nlohmann_json Threads::Threads)
  target_compile_options(bridge_under_fuzz PRIVATE -fsanitize=fuzzer-no-link -O1)
  suite_target_defaults(bridge_under_fuzz)
  set(FUZZ_BRIDGE_LIBS bridge_under_fuzz)
endif()
suite_add_fuzzer(NAME fuzz_bridge_request SOURCES bridge_request_fuzzer.cpp LIBS ${FUZZ_BRIDGE_LIBS})
suite_add_fuzzer(NAME fuzz_reply_encoder SOURCES reply_encoder_fuzzer.cpp LIBS ${FUZZ_BRIDGE_LIBS})

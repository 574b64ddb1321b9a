# Reliability: the cassette reader, the whole scan over mutated replies, the
# bridge's request and its reply encoder.
#
# libFuzzer steers by the coverage of the code under test, so the libraries get
# the coverage instrumentation too (the fuzzer runtime itself is linked only into
# the fuzz targets).
# They are also optimised a little (-O1, as is usual for fuzzing with
# AddressSanitizer): a scan over the sample parses some 370 kB of JSON per input.
foreach(lib poolsift language)
  target_compile_options(${lib} PRIVATE -fsanitize=fuzzer-no-link -O1)
endforeach()

suite_add_fuzzer(NAME fuzz_cassette SOURCES cassette_fuzzer.cpp LIBS poolsift)
suite_add_fuzzer(NAME fuzz_scan SOURCES scan_fuzzer.cpp LIBS poolsift)
target_compile_definitions(fuzz_scan PRIVATE FUZZ_SAMPLE_SCAN="${PROJECT_SOURCE_DIR}/examples/sample-scan.jsonl")

# The bridge, its worker pool, the headless window and the engine stand-in: the
# libraries the shell's tests link. The fuzz build leaves the shell and its
# tests out (no web view needed), so it adds the engine, those libraries and
# the fake itself, instrumented like the rest. A build with the shell and its
# tests has them already; the fake's file declares it once.
if(NOT TARGET paneshell_bridge)
  add_subdirectory(${PROJECT_SOURCE_DIR}/tradecore ${CMAKE_BINARY_DIR}/tradecore)
  include(${PROJECT_SOURCE_DIR}/paneshell/libraries.cmake)
  include(${PROJECT_SOURCE_DIR}/tests/paneshell/support/fake_toolkit.cmake)
  foreach(lib tradecore paneshell_bridge toolkit_fake)
    target_compile_options(${lib} PRIVATE -fsanitize=fuzzer-no-link -O1)
  endforeach()
endif()
include(${PROJECT_SOURCE_DIR}/tests/paneshell/support/fake_toolkit.cmake)
set(FUZZ_BRIDGE_LIBS paneshell_bridge toolkit_fake)
suite_add_fuzzer(NAME fuzz_bridge_request SOURCES bridge_request_fuzzer.cpp LIBS ${FUZZ_BRIDGE_LIBS})
suite_add_fuzzer(NAME fuzz_reply_encoder SOURCES reply_encoder_fuzzer.cpp LIBS ${FUZZ_BRIDGE_LIBS})

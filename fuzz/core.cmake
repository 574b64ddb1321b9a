# The record model, the JSON reader and writer and the judging operations.
suite_add_fuzzer(NAME fuzz_json SOURCES json_fuzzer.cpp LIBS poolsift)

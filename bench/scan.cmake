# The whole scan replayed in process, against bare parsing of the same reply bodies.
suite_add_bench(NAME scan_bench SOURCES scan_bench.cpp LIBS poolsift)
target_include_directories(scan_bench SYSTEM PRIVATE ${RAPIDJSON_INCLUDE_DIR})

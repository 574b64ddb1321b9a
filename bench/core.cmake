# parse_json against RapidJSON's own DOM on the same bytes, and large records.
suite_add_bench(NAME json_bench SOURCES json_bench.cpp LIBS poolsift)
target_include_directories(json_bench SYSTEM PRIVATE ${RAPIDJSON_INCLUDE_DIR})

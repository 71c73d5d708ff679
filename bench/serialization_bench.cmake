# The serialization benchmark: the binary serializer beside memcpy and
# protobuf messages of the same content (protobuf is a benchmark-only
# dependency, found here).
find_package(Protobuf REQUIRED)
protobuf_generate_cpp(ZYN_SERIALIZATION_BENCH_PB_SRCS ZYN_SERIALIZATION_BENCH_PB_HDRS
                      ${CMAKE_CURRENT_SOURCE_DIR}/serialization_bench.proto)
# Generated code is not held to the project's warning flags.
set_source_files_properties(${ZYN_SERIALIZATION_BENCH_PB_SRCS} PROPERTIES COMPILE_OPTIONS -w)
zyn_bench(NAME serialization_bench
          SRCS serialization_bench.cpp ${ZYN_SERIALIZATION_BENCH_PB_SRCS}
          DEPS zyn::serialization zyn::serialization_testing zyn::testing_fuzzing plugins::mail_records protobuf::libprotobuf)
target_include_directories(serialization_bench PRIVATE ${CMAKE_CURRENT_BINARY_DIR})

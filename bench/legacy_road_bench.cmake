# The legacy road benchmark: framework calls over the legacy remote layer
# between two processes, beside raw socketpair ping-pongs and a gRPC unary
# call over a Unix socket between the same two processes. gRPC is a
# benchmark-only dependency, found here and nowhere else.
find_package(Protobuf REQUIRED)
find_package(gRPC CONFIG REQUIRED)
set(ZYN_ROAD_PROTO ${CMAKE_CURRENT_SOURCE_DIR}/legacy_road_bench.proto)
set(ZYN_ROAD_GEN ${CMAKE_CURRENT_BINARY_DIR}/legacy_road_bench)
set(ZYN_ROAD_GEN_SRCS ${ZYN_ROAD_GEN}.pb.cc ${ZYN_ROAD_GEN}.grpc.pb.cc)
add_custom_command(
  OUTPUT ${ZYN_ROAD_GEN_SRCS} ${ZYN_ROAD_GEN}.pb.h ${ZYN_ROAD_GEN}.grpc.pb.h
  COMMAND protobuf::protoc --cpp_out=${CMAKE_CURRENT_BINARY_DIR} --grpc_out=${CMAKE_CURRENT_BINARY_DIR}
          --plugin=protoc-gen-grpc=$<TARGET_FILE:gRPC::grpc_cpp_plugin> -I ${CMAKE_CURRENT_SOURCE_DIR} ${ZYN_ROAD_PROTO}
  DEPENDS ${ZYN_ROAD_PROTO}
  COMMENT "protoc (gRPC) legacy_road_bench.proto")
# Generated code is not held to the project's warning flags.
set_source_files_properties(${ZYN_ROAD_GEN_SRCS} PROPERTIES COMPILE_OPTIONS -w)
zyn_bench(NAME legacy_road_bench
          SRCS legacy_road_bench.cpp ${ZYN_ROAD_GEN_SRCS}
          DEPS zyn::legacy_remote_api zyn::legacy_api platform::win_rpc zyn::remoting_connection_testing
               zyn::remoting_testing zyn::registries plugins::mail_remoting plugins::mail_remoting_testing
               plugins::mail_records plugins::mail_model plugins::mail_interfaces
               gRPC::grpc++ protobuf::libprotobuf)
target_include_directories(legacy_road_bench PRIVATE ${CMAKE_CURRENT_BINARY_DIR})

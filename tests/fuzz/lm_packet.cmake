corvale_fuzz(lm_packet_fuzz ${CMAKE_SOURCE_DIR}/tests/fuzz/lm_packet_fuzz.cpp
  ${CMAKE_SOURCE_DIR}/runtime/services/perf_log.cpp ${CMAKE_SOURCE_DIR}/runtime/diag/log.cpp
  ${CMAKE_SOURCE_DIR}/runtime/platform/plat_time.cpp)
target_include_directories(lm_packet_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/runtime)

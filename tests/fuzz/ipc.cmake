corvale_fuzz(ipc_fuzz ${CMAKE_SOURCE_DIR}/tests/fuzz/ipc_fuzz.cpp
  ${CMAKE_SOURCE_DIR}/runtime/ipc/ipc_message.cpp ${CMAKE_SOURCE_DIR}/runtime/diag/log.cpp
  ${CMAKE_SOURCE_DIR}/runtime/platform/plat_time.cpp)
target_include_directories(ipc_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/runtime)

corvale_fuzz(shader_warmup_fuzz ${CMAKE_SOURCE_DIR}/tests/fuzz/shader_warmup_fuzz.cpp
  ${CMAKE_SOURCE_DIR}/runtime/nvn/shader_warmup_blob.cpp ${CMAKE_SOURCE_DIR}/runtime/nvn/shader_hash_set.cpp
  ${CMAKE_SOURCE_DIR}/runtime/loader/sarc.cpp ${CMAKE_SOURCE_DIR}/runtime/loader/yaz0.cpp)
target_include_directories(shader_warmup_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/runtime)
target_link_libraries(shader_warmup_fuzz PRIVATE zstd)

corvale_fuzz(module_fuzz ${CMAKE_SOURCE_DIR}/tests/fuzz/module_fuzz.cpp
  ${CMAKE_SOURCE_DIR}/runtime/loader/module_image.cpp)
target_link_libraries(module_fuzz PRIVATE lz4)

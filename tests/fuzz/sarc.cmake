corvale_fuzz(sarc_fuzz ${CMAKE_SOURCE_DIR}/tests/fuzz/sarc_fuzz.cpp
  ${CMAKE_SOURCE_DIR}/runtime/loader/sarc.cpp ${CMAKE_SOURCE_DIR}/runtime/loader/yaz0.cpp)
target_include_directories(sarc_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/runtime)

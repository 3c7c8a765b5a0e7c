corvale_fuzz(romfs_fuzz ${CMAKE_SOURCE_DIR}/tests/fuzz/romfs_fuzz.cpp
  ${CMAKE_SOURCE_DIR}/runtime/services/fs/romfs_reader.cpp
  ${CMAKE_SOURCE_DIR}/runtime/services/fs/romfs_format.cpp)

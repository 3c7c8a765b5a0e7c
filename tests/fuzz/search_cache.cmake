# The course search's cache-file reader from its own sources.
corvale_fuzz(search_cache_fuzz ${CMAKE_SOURCE_DIR}/tests/fuzz/search_cache_fuzz.cpp
  ${CMAKE_SOURCE_DIR}/runtime/net/search_cache_file.cpp ${CMAKE_SOURCE_DIR}/runtime/net/search_keys.cpp)

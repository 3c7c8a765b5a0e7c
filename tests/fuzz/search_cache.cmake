# The course search's cache-file reader from its own sources, with the
# platform's memory hint it gives its large blocks (and that file's logger).
corvale_fuzz(search_cache_fuzz ${CMAKE_SOURCE_DIR}/tests/fuzz/search_cache_fuzz.cpp
  ${CMAKE_SOURCE_DIR}/runtime/online/search_cache_file.cpp ${CMAKE_SOURCE_DIR}/runtime/online/search_keys.cpp
  ${CMAKE_SOURCE_DIR}/runtime/platform/plat_memory.cpp ${CMAKE_SOURCE_DIR}/runtime/platform/plat_time.cpp
  ${CMAKE_SOURCE_DIR}/runtime/diag/log.cpp)

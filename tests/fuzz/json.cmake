corvale_fuzz(json_fuzz ${CMAKE_SOURCE_DIR}/tests/fuzz/json_fuzz.cpp ${CMAKE_SOURCE_DIR}/runtime/config/json.cpp)

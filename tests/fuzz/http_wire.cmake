# The HTTP client's answer parsing (heads, lengths, chunked bodies, addresses)
# from its own source.
corvale_fuzz(http_wire_fuzz ${CMAKE_SOURCE_DIR}/tests/fuzz/http_wire_fuzz.cpp
  ${CMAKE_SOURCE_DIR}/runtime/net/http_wire.cpp)
target_include_directories(http_wire_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/runtime)

# The course-server stream rewriter from its own sources: any split of a
# stream into reads must give the bytes of one whole read.
corvale_fuzz(ssl_rewrite_fuzz ${CMAKE_SOURCE_DIR}/tests/fuzz/ssl_rewrite_fuzz.cpp
  ${CMAKE_SOURCE_DIR}/runtime/services/ssl/ssl_rewrite.cpp
  ${CMAKE_SOURCE_DIR}/runtime/services/ssl/username.cpp
  ${CMAKE_SOURCE_DIR}/runtime/config/utf8_cut.cpp
  ${CMAKE_SOURCE_DIR}/runtime/services/ssl/country_guess.cpp)
target_include_directories(ssl_rewrite_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/runtime ${CMAKE_SOURCE_DIR}/tests/runtime/services/ssl)

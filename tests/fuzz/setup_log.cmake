# The setup tools' log protocol reader from its own source.
corvale_fuzz(setup_log_fuzz ${CMAKE_SOURCE_DIR}/tests/fuzz/setup_log_fuzz.cpp
  ${CMAKE_SOURCE_DIR}/runtime/setup/setup_tool_log.cpp)

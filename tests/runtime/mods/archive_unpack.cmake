# The unpacker's stand-in library that lacks a required call.
add_library(archive_shim_lacking MODULE ${CMAKE_CURRENT_LIST_DIR}/archive_shim_lacking.c)
set_target_properties(archive_shim_lacking PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
if(TARGET archive_unpack_test)
  add_dependencies(archive_unpack_test archive_shim_lacking)
  target_compile_definitions(archive_unpack_test PRIVATE
    ARCHIVE_SHIM_LACKING="${CMAKE_BINARY_DIR}/tests/archive_shim_lacking.so")
endif()

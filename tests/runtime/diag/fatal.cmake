# A small shared library whose functions stand in for recompiled game
# functions in the fatal-report tests; the test opens it with dlopen.
add_library(fatal_names_lib SHARED ${CMAKE_CURRENT_LIST_DIR}/fatal_names_lib.S)
set_target_properties(fatal_names_lib PROPERTIES LINKER_LANGUAGE C LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/fixtures)
add_dependencies(fatal_test fatal_names_lib)
target_compile_definitions(fatal_test PRIVATE
  FATAL_NAMES_LIB="${CMAKE_BINARY_DIR}/tests/fixtures/libfatal_names_lib.so")
# A library whose constructor never returns: its opener holds the loader's lock.
add_library(fatal_loader_hold_lib SHARED ${CMAKE_CURRENT_LIST_DIR}/fatal_loader_hold_lib.c)
set_target_properties(fatal_loader_hold_lib PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/fixtures)
add_dependencies(fatal_test fatal_loader_hold_lib)
target_compile_definitions(fatal_test PRIVATE
  FATAL_LOADER_HOLD_LIB="${CMAKE_BINARY_DIR}/tests/fixtures/libfatal_loader_hold_lib.so")
# The loader's small game library, for naming through the loaded library's tables.
add_dependencies(fatal_test gamelib_good)
target_compile_definitions(fatal_test PRIVATE FATAL_GAMELIB="${CMAKE_BINARY_DIR}/tests/gamelib/good.so")

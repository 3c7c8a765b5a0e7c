# The device's memory mode is made once per process: vk_exec_test runs the
# per-draw copies (lavapipe's own choice), vk_exec_heap_import_test the same
# tests over the imported heap.
corvale_test_program(vk_exec_heap_import_test ${CMAKE_CURRENT_LIST_DIR}/vk_exec_test.cpp)
target_compile_definitions(vk_exec_heap_import_test PRIVATE CORVALE_TEST_HEAP_IMPORT=1)

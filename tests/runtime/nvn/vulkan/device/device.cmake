# The window process test runs the runtime program on the fixture game.
add_dependencies(vk_window_process_test corvale-runtime fixture_modules fixture_gamelib)

# The submit test's heap-import twin runs it over the imported heap (the
# memory mode is made once per process).
corvale_test_program(vk_submit_heap_import_test ${CMAKE_CURRENT_LIST_DIR}/vk_submit_test.cpp)
target_compile_definitions(vk_submit_heap_import_test PRIVATE CORVALE_TEST_HEAP_IMPORT=1)

# Vulkan records are written as {sType} with the rest zero.
foreach(t vk_device_test vk_window_test vk_submit_test vk_submit_heap_import_test)
  target_compile_options(${t} PRIVATE -Wno-missing-field-initializers)
endforeach()

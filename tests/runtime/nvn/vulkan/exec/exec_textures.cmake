# Executor tests over backend textures share the texture tests' helpers. The
# transfer test's heap-import twin runs it over the imported heap (the memory
# mode is made once per process).
corvale_test_program(vk_transfer_heap_import_test ${CMAKE_CURRENT_LIST_DIR}/vk_transfer_test.cpp)
target_compile_definitions(vk_transfer_heap_import_test PRIVATE CORVALE_TEST_HEAP_IMPORT=1)
foreach(t vk_transfer_test vk_copy_alias_test vk_transfer_heap_import_test)
  if(TARGET ${t})
    target_sources(${t} PRIVATE ${CMAKE_SOURCE_DIR}/tests/runtime/nvn/vulkan/textures/texture_fixture.cpp)
    target_compile_options(${t} PRIVATE -Wno-missing-field-initializers)
  endif()
endforeach()

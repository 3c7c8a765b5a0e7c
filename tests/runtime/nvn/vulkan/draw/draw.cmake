# Vulkan records are written as {sType} with the rest zero.
foreach(t vk_dyn_state_test vk_heap_import_test vk_heap_no_gmem_test vk_copy_rules_test vk_vertex_input_test vk_bind_resources_test vk_clear_test)
  target_compile_options(${t} PRIVATE -Wno-missing-field-initializers)
endforeach()

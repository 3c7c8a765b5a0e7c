# The stand-in loader, built as "libvulkan.so.1" in a folder of its own that a
# child of vk_loader_test puts first on its library path; a second folder
# holds a file of that name that is no library at all.
set(fake_loader_dir ${CMAKE_BINARY_DIR}/tests/fake_vulkan)
add_library(fake_vulkan_loader SHARED ${CMAKE_CURRENT_LIST_DIR}/fake_loader.c)
set_target_properties(fake_vulkan_loader PROPERTIES OUTPUT_NAME vulkan.so.1 PREFIX lib SUFFIX ""
  LIBRARY_OUTPUT_DIRECTORY ${fake_loader_dir}/good)
file(WRITE ${fake_loader_dir}/broken/libvulkan.so.1 "not a library\n")
add_dependencies(vk_loader_test fake_vulkan_loader)
target_compile_definitions(vk_loader_test PRIVATE FAKE_LOADER_DIR="${fake_loader_dir}")

# Vulkan records are written as {sType} with the rest zero.
target_compile_options(vk_counters_test PRIVATE -Wno-missing-field-initializers)
target_compile_options(vk_builtin_shaders_test PRIVATE -Wno-missing-field-initializers)
target_compile_options(vk_programs_test PRIVATE -Wno-missing-field-initializers)
target_compile_options(vk_prefetch_test PRIVATE -Wno-missing-field-initializers)

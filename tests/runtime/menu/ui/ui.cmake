# Vulkan records are written as {sType} with the rest zero.
target_compile_options(ui_vk_test PRIVATE -Wno-missing-field-initializers)

# The window process test runs the runtime program on the fixture game.
add_dependencies(vk_window_process_test corvale-runtime fixture_modules fixture_gamelib)

# Vulkan records are written as {sType} with the rest zero.
foreach(t vk_device_test vk_window_test vk_submit_test)
  target_compile_options(${t} PRIVATE -Wno-missing-field-initializers)
endforeach()

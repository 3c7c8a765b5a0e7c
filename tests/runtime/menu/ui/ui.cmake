# Vulkan records are written as {sType} with the rest zero.
target_compile_options(ui_vk_test PRIVATE -Wno-missing-field-initializers)
# The menu in the runtime program on the fixture game.
if(TARGET menu_window_process_test)
  add_dependencies(menu_window_process_test corvale-runtime fixture_modules fixture_gamelib)
endif()
if(TARGET menu_online_window_process_test)
  add_dependencies(menu_online_window_process_test corvale-runtime fixture_modules fixture_gamelib)
endif()

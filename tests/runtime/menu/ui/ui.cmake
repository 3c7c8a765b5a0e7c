# Vulkan records are written as {sType} with the rest zero.
target_compile_options(ui_vk_test PRIVATE -Wno-missing-field-initializers)
# The menu in the runtime program on the fixture game.
foreach(t menu_window_process_test kbd_game_process_test menu_online_window_process_test
          menu_search_take_process_test)
  if(TARGET ${t})
    add_dependencies(${t} corvale-runtime fixture_modules fixture_gamelib)
  endif()
endforeach()

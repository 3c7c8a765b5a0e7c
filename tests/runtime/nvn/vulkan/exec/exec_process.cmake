# The executor scene runs the runtime program on the fixture game.
if(TARGET vk_exec_process_test)
  add_dependencies(vk_exec_process_test corvale-runtime fixture_modules fixture_gamelib)
endif()

# The runtime program on the fixture game's scenes mode.
if(TARGET intro_skip_game_process_test)
  add_dependencies(intro_skip_game_process_test corvale-runtime fixture_modules fixture_gamelib)
endif()

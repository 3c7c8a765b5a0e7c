# The runtime program on the fixture game's mods mode.
if(TARGET mods_game_process_test)
  add_dependencies(mods_game_process_test corvale-runtime fixture_modules fixture_gamelib)
endif()

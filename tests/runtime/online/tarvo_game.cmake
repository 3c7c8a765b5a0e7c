# The fixture game's online mode against a fixture course server.
if(TARGET tarvo_game_process_test)
  add_dependencies(tarvo_game_process_test corvale-runtime fixture_modules fixture_gamelib)
endif()

# The scripted-input run of the runtime program on the fixture game.
if(TARGET input_game_process_test)
  add_dependencies(input_game_process_test corvale-runtime fixture_modules fixture_gamelib)
endif()

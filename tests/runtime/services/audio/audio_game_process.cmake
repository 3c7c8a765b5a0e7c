# The audio end-to-end test runs the runtime program on the fixture game.
if(TARGET audio_game_process_test)
  add_dependencies(audio_game_process_test corvale-runtime fixture_modules fixture_gamelib)
endif()

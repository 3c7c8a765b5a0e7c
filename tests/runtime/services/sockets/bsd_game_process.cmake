# The socket service's end-to-end test runs the runtime program on the fixture game.
if(TARGET bsd_game_process_test)
  add_dependencies(bsd_game_process_test corvale-runtime fixture_modules fixture_gamelib)
endif()

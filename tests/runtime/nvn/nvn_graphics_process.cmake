# The graphics tour runs the runtime program on the fixture game.
if(TARGET nvn_graphics_process_test)
  add_dependencies(nvn_graphics_process_test corvale-runtime fixture_modules fixture_gamelib)
endif()

# Taking a course to the fixture game: the runtime's start-up in a copy of the
# test program, on the fixture game's Course ID prompt mode.
if(TARGET search_take_game_process_test)
  add_dependencies(search_take_game_process_test fixture_modules fixture_gamelib)
endif()

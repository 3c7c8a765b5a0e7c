# The controller-state test binds the style-set update event in the fixture
# game: the fixture modules and the fixture game library.
if(TARGET npad_state_test)
  add_dependencies(npad_state_test fixture_modules fixture_gamelib)
  target_compile_definitions(npad_state_test PRIVATE
    CORVALE_FIXTURE_MODULES="${CORVALE_FIXTURE_MODULES}"
    CORVALE_FIXTURE_GAMELIB="${CORVALE_FIXTURE_GAMELIB_DIR}/${gamelib_file}")
endif()

# The display test runs the vsync event's attach call in the fixture game:
# the fixture modules and the fixture game library.
if(TARGET display_vsync_test)
  add_dependencies(display_vsync_test fixture_modules fixture_gamelib)
  target_compile_definitions(display_vsync_test PRIVATE
    CORVALE_FIXTURE_MODULES="${CORVALE_FIXTURE_MODULES}"
    CORVALE_FIXTURE_GAMELIB="${CORVALE_FIXTURE_GAMELIB_DIR}/${gamelib_file}")
endif()

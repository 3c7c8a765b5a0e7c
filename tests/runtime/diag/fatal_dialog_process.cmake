# The crash dialog's process test runs this build's runtime program on the fixture game.
if(TARGET fatal_dialog_process_test)
  add_dependencies(fatal_dialog_process_test corvale-runtime fixture_modules fixture_gamelib)
endif()

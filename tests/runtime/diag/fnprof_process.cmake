# The profiler's process test runs this build's runtime program on the fixture game.
if(TARGET fnprof_process_test)
  add_dependencies(fnprof_process_test corvale-runtime fixture_modules fixture_gamelib)
endif()

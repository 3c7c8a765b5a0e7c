# The services tour and save tests run the runtime program on the fixture game.
if(TARGET services_tour_process_test)
  add_dependencies(services_tour_process_test corvale-runtime fixture_modules fixture_gamelib)
endif()

# The runtime-run helpers start this build's runtime program on the fixture
# game; the test programs that use them depend on both.
if(TARGET corvale_test_support)
  if(NOT CORVALE_FIXTURE_MODULES OR NOT CORVALE_FIXTURE_GAMELIB_DIR)
    message(FATAL_ERROR "the fixture game's folders must be set before ${CMAKE_CURRENT_LIST_FILE}")
  endif()
  target_compile_definitions(corvale_test_support PRIVATE
    CORVALE_RUNTIME_PROGRAM="$<TARGET_FILE:corvale-runtime>"
    CORVALE_FIXTURE_MODULES="${CORVALE_FIXTURE_MODULES}"
    CORVALE_FIXTURE_GAMELIB_DIR="${CORVALE_FIXTURE_GAMELIB_DIR}")
endif()

# The launcher's tests start this build's launcher, and the one assembled in
# dist/ on the fixture game.
if(TARGET launcher_test)
  add_dependencies(launcher_test corvale-launcher dist fixture_modules fixture_gamelib)
  target_compile_definitions(launcher_test PRIVATE
    CORVALE_LAUNCHER_PROGRAM="$<TARGET_FILE:corvale-launcher>" CORVALE_DIST_DIR="${CORVALE_DIST_DIR}")
endif()

# The launcher's tests start this build's launcher, and the one assembled in
# dist/ on the fixture game: ready-built, and set up and built from dist/
# with the stand-in setup tools and generator.
if(TARGET launcher_test)
  add_dependencies(launcher_test corvale-launcher dist fixture_modules fixture_gamelib)
  target_compile_definitions(launcher_test PRIVATE
    CORVALE_LAUNCHER_PROGRAM="$<TARGET_FILE:corvale-launcher>" CORVALE_DIST_DIR="${CORVALE_DIST_DIR}"
    CORVALE_FIXTURE_MODULES="${CORVALE_FIXTURE_MODULES}"
    CORVALE_SETUP_STANDINS="${CMAKE_SOURCE_DIR}/tests/runtime/setup")
endif()

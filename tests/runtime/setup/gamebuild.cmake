# The builder's tests run the runtime program on the fixture game.
if(TARGET gamebuild_test)
  add_dependencies(gamebuild_test corvale-runtime fixture_modules fixture_gamelib gamelib_src)
endif()

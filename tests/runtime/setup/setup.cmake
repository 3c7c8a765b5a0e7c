# The setup's tests: the fixture game library, the fixture modules' ELF files
# (the stand-in setup tool packs them with the supported build id) and the
# stand-in tools; the runner's tests also need the builder's inputs that are
# ours (gamelib_src), which a build of only some targets does not otherwise lay.
foreach(t setup_decision_test setup_runner_test)
  if(TARGET ${t})
    add_dependencies(${t} fixture_gamelib fixture_modules gamelib_src)
    target_compile_definitions(${t} PRIVATE
      CORVALE_FIXTURE_GAMELIB_DIR="${CORVALE_FIXTURE_GAMELIB_DIR}"
      CORVALE_FIXTURE_MODULES="${CORVALE_FIXTURE_MODULES}"
      CORVALE_SETUP_STANDINS="${CMAKE_CURRENT_LIST_DIR}")
  endif()
endforeach()
if(TARGET setup_screen_process_test)
  add_dependencies(setup_screen_process_test corvale-runtime fixture_gamelib fixture_modules)
  target_compile_definitions(setup_screen_process_test PRIVATE
    CORVALE_FIXTURE_MODULES="${CORVALE_FIXTURE_MODULES}"
    CORVALE_SETUP_STANDINS="${CMAKE_CURRENT_LIST_DIR}")
endif()

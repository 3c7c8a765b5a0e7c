# The heap override tests call the fixture SDK module's heap functions
# through the fixture game library.
if(TARGET heap_overrides_test)
  add_dependencies(heap_overrides_test fixture_modules fixture_gamelib)
  target_compile_definitions(heap_overrides_test PRIVATE
    CORVALE_FIXTURE_MODULES="${CORVALE_FIXTURE_MODULES}"
    CORVALE_FIXTURE_GAMELIB="${CORVALE_FIXTURE_GAMELIB_DIR}/${gamelib_file}")
endif()

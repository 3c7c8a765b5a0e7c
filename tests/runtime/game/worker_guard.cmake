# The worker guard's test loads the fixture modules.
if(TARGET worker_guard_test)
  add_dependencies(worker_guard_test fixture_modules)
  target_compile_definitions(worker_guard_test PRIVATE CORVALE_FIXTURE_MODULES="${CMAKE_BINARY_DIR}/fixtures/modules")
endif()

# The second-boot test runs the runtime program on the fixture game twice.
if(TARGET vk_second_boot_process_test)
  add_dependencies(vk_second_boot_process_test corvale-runtime fixture_modules fixture_gamelib)
endif()

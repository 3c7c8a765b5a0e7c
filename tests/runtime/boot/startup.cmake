# The start-up tests run the runtime program itself, some with a preloaded
# library that takes the guest range first, some on the fixture game.
add_library(startup_preload MODULE ${CMAKE_CURRENT_LIST_DIR}/startup_preload.c)
set_target_properties(startup_preload PROPERTIES PREFIX "" OUTPUT_NAME startup_preload
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/startup)
add_library(no_vulkan_preload MODULE ${CMAKE_CURRENT_LIST_DIR}/no_vulkan_preload.c)
set_target_properties(no_vulkan_preload PROPERTIES PREFIX "" OUTPUT_NAME no_vulkan_preload
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/startup)
target_link_libraries(no_vulkan_preload PRIVATE ${CMAKE_DL_LIBS})
if(TARGET startup_process_test)
  add_dependencies(startup_process_test corvale-runtime startup_preload no_vulkan_preload fixture_modules
    fixture_gamelib)
  target_compile_definitions(startup_process_test PRIVATE
    CORVALE_PRELOAD_SO="${CMAKE_BINARY_DIR}/tests/startup/startup_preload.so"
    CORVALE_NO_VULKAN_SO="${CMAKE_BINARY_DIR}/tests/startup/no_vulkan_preload.so")
endif()
if(TARGET setup_screen_test)
  add_dependencies(setup_screen_test fixture_gamelib)
  target_compile_definitions(setup_screen_test PRIVATE
    CORVALE_FIXTURE_GAMELIB_DIR="${CORVALE_FIXTURE_GAMELIB_DIR}")
endif()

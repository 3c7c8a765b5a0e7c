# The translator tests compile every translation they make with shaderc and
# check the SPIR-V with the validator library of spirv-tools (what spirv-val
# runs); the execution tests run the SPIR-V on lavapipe. shaderc and
# spirv-tools come with the runtime (CORVALE_SHADERC_LIBS).
# The harness, built once for every translator test program.
add_library(translator_test_harness OBJECT ${CMAKE_CURRENT_LIST_DIR}/glsl_gate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spirv_check.cpp ${CMAKE_CURRENT_LIST_DIR}/vk_runner.cpp)
target_link_libraries(translator_test_harness PUBLIC GTest::gtest)
# Vulkan's create-info records are filled member by member after their sType.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/vk_runner.cpp PROPERTIES
  COMPILE_OPTIONS -Wno-missing-field-initializers)
file(GLOB translator_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test.cpp)
foreach(src ${translator_tests})
  get_filename_component(name ${src} NAME_WE)
  if(NOT TARGET ${name})  # a ThreadSanitizer build makes only the concurrency tests
    continue()
  endif()
  target_sources(${name} PRIVATE $<TARGET_OBJECTS:translator_test_harness>)
endforeach()

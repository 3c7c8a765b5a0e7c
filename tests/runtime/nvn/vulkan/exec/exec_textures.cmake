# Executor tests over backend textures share the texture tests' helpers.
foreach(t vk_transfer_test vk_copy_alias_test)
  if(TARGET ${t})
    target_sources(${t} PRIVATE ${CMAKE_SOURCE_DIR}/tests/runtime/nvn/vulkan/textures/texture_fixture.cpp)
    target_compile_options(${t} PRIVATE -Wno-missing-field-initializers)
  endif()
endforeach()

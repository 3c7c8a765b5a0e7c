# The texture decoder tests share small image helpers (TGA files for the
# outside reference tools).
foreach(t astc_decoder_test bc_decoder_test)
  if(TARGET ${t})
    target_sources(${t} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/texture_images.cpp)
  endif()
endforeach()

# Tests that read what the device samples through a compute shader.
foreach(t bptc_decoder_test)
  if(TARGET ${t})
    target_sources(${t} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/gpu_fetch.cpp)
    target_compile_options(${t} PRIVATE -Wno-missing-field-initializers)
  endif()
endforeach()

# Tests of backend textures over guest memory.
foreach(t vk_texture_test vk_image_view_test vk_texture_soft_test vk_texture_patch_test vk_texture_trace_test)
  if(TARGET ${t})
    target_sources(${t} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/texture_fixture.cpp ${CMAKE_CURRENT_LIST_DIR}/gpu_fetch.cpp)
    target_compile_options(${t} PRIVATE -Wno-missing-field-initializers)
  endif()
endforeach()

# The texture scene runs the runtime program on the fixture game.
if(TARGET vk_texture_game_process_test)
  add_dependencies(vk_texture_game_process_test corvale-runtime fixture_modules fixture_gamelib)
endif()

# The vertex input tests once more with every range copied into the ring.
corvale_test_program(vk_vertex_input_copy_test ${CMAKE_CURRENT_LIST_DIR}/vk_vertex_input_test.cpp)
target_compile_definitions(vk_vertex_input_copy_test PRIVATE CORVALE_TEST_COPY_VERTICES=1)

# Vulkan records are written as {sType} with the rest zero.
foreach(t vk_dyn_state_test vk_heap_import_test vk_heap_no_gmem_test vk_copy_rules_test vk_vertex_input_test
          vk_vertex_input_copy_test vk_bind_resources_test vk_clear_test)
  target_compile_options(${t} PRIVATE -Wno-missing-field-initializers)
endforeach()

# Texture copies, feedback snapshots and texture bindings on backend textures.
# The device's memory mode is made once per process: the copy and clear tests
# run the per-draw copies, their heap-import twins the same tests over the
# imported heap.
foreach(t vk_copy vk_clear_exec)
  corvale_test_program(${t}_heap_import_test ${CMAKE_CURRENT_LIST_DIR}/${t}_test.cpp)
  target_compile_definitions(${t}_heap_import_test PRIVATE CORVALE_TEST_HEAP_IMPORT=1)
endforeach()
foreach(t vk_copy_test vk_feedback_snapshot_test vk_clear_exec_test vk_texture_memo_test vk_copy_heap_import_test
          vk_clear_exec_heap_import_test)
  if(TARGET ${t})
    target_sources(${t} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../textures/texture_fixture.cpp
                                ${CMAKE_CURRENT_LIST_DIR}/../textures/gpu_fetch.cpp)
    target_compile_options(${t} PRIVATE -Wno-missing-field-initializers)
  endif()
endforeach()

# Draws end to end over host texture records. The device's memory mode is
# made once per process: vk_draw_test runs the per-draw copies (lavapipe's
# own choice), vk_draw_heap_import_test the same tests over the imported heap.
corvale_test_program(vk_draw_heap_import_test ${CMAKE_CURRENT_LIST_DIR}/vk_draw_test.cpp)
target_compile_definitions(vk_draw_heap_import_test PRIVATE CORVALE_TEST_HEAP_IMPORT=1)
foreach(t vk_draw_test vk_draw_heap_import_test)
  target_sources(${t} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../textures/texture_fixture.cpp)
  target_compile_options(${t} PRIVATE -Wno-missing-field-initializers)
endforeach()

# The draw scene runs the runtime program on the fixture game.
if(TARGET vk_draw_game_process_test)
  add_dependencies(vk_draw_game_process_test corvale-runtime fixture_modules fixture_gamelib)
endif()

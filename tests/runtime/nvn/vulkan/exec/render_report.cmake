# The renderer's reports. The switches and the device's memory mode are
# made once per process: vk_render_report_test probes texels at each pass end
# with the per-draw copies, its lazy twin collects them for the frame's
# report, its heap-import twin runs over the imported heap.
corvale_test_program(vk_render_report_lazy_test ${CMAKE_CURRENT_LIST_DIR}/vk_render_report_test.cpp)
target_compile_definitions(vk_render_report_lazy_test PRIVATE CORVALE_TEST_LAZY_PROBE=1)
corvale_test_program(vk_render_report_heap_import_test ${CMAKE_CURRENT_LIST_DIR}/vk_render_report_test.cpp)
target_compile_definitions(vk_render_report_heap_import_test PRIVATE CORVALE_TEST_HEAP_IMPORT=1)
foreach(t vk_render_report_test vk_render_report_lazy_test vk_render_report_heap_import_test)
  target_sources(${t} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../textures/texture_fixture.cpp)
  target_compile_options(${t} PRIVATE -Wno-missing-field-initializers)
endforeach()

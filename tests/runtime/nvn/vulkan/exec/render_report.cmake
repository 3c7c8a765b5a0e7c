# The renderer's reports. The switches are read once per process:
# vk_render_report_test probes texels at each pass end, its lazy twin
# collects them for the frame's report.
corvale_test_program(vk_render_report_lazy_test ${CMAKE_CURRENT_LIST_DIR}/vk_render_report_test.cpp)
target_compile_definitions(vk_render_report_lazy_test PRIVATE CORVALE_TEST_LAZY_PROBE=1)
foreach(t vk_render_report_test vk_render_report_lazy_test)
  target_sources(${t} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../textures/texture_fixture.cpp)
  target_compile_options(${t} PRIVATE -Wno-missing-field-initializers)
endforeach()

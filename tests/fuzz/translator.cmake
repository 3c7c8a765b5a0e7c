# The shader translator from its own sources; every translation it accepts is
# compiled and validated, as in the translator tests.
file(GLOB translator_fuzz_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/runtime/nvn/translator/*.cpp)
corvale_fuzz(translator_fuzz ${CMAKE_SOURCE_DIR}/tests/fuzz/translator_fuzz.cpp ${translator_fuzz_srcs}
  ${CMAKE_SOURCE_DIR}/tests/runtime/nvn/translator/spirv_check.cpp)
target_link_libraries(translator_fuzz PRIVATE ${CORVALE_SHADERC_LIBS} -pthread)

# The software ASTC and BCn decoders, alone: the first input bytes choose the
# block size (or kind) and extents, the rest is block data.
corvale_fuzz(astc_decoder_fuzz ${CMAKE_SOURCE_DIR}/tests/fuzz/astc_decoder_fuzz.cpp
  ${CMAKE_SOURCE_DIR}/runtime/nvn/vulkan/textures/astc_decoder.cpp)
target_include_directories(astc_decoder_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/runtime)
corvale_fuzz(bc_decoder_fuzz ${CMAKE_SOURCE_DIR}/tests/fuzz/bc_decoder_fuzz.cpp
  ${CMAKE_SOURCE_DIR}/runtime/nvn/vulkan/textures/bc_decoder.cpp
  ${CMAKE_SOURCE_DIR}/runtime/nvn/vulkan/textures/bptc_decoder.cpp)
target_include_directories(bc_decoder_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/runtime)

# The command-list walk with the shadow state's record apply: lists carved
# from the input, nested and linked by index.
corvale_fuzz(exec_walk_fuzz ${CMAKE_SOURCE_DIR}/tests/fuzz/exec_walk_fuzz.cpp
  ${CMAKE_SOURCE_DIR}/runtime/nvn/vulkan/exec/vk_exec_walk.cpp
  ${CMAKE_SOURCE_DIR}/runtime/nvn/vulkan/exec/vk_shadow_state.cpp)
target_include_directories(exec_walk_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/runtime)

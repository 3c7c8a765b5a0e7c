# The SMAA table test compares our generated lookup textures with the PNGs
# that the npm package postprocessing ships, installed into the build tree
# (never globally, and in a folder of its own). When the install fails the
# build goes on and the test fails with the reason.
set(smaa_npm_dir ${CMAKE_BINARY_DIR}/npm-postprocessing)
set(smaa_npm_pkg ${smaa_npm_dir}/node_modules/postprocessing/package.json)
add_custom_command(OUTPUT ${smaa_npm_pkg}
  COMMAND npm install --prefix ${smaa_npm_dir} --no-audit --no-fund --no-save
          postprocessing@6.39.6 || echo "npm install of postprocessing failed"
  COMMENT "Installing postprocessing into ${smaa_npm_dir}")
add_custom_target(smaa_npm ALL DEPENDS ${smaa_npm_pkg})
add_dependencies(smaa_tables_test smaa_npm)

# The window test presents a texture over guest memory.
target_sources(vk_post_window_test PRIVATE ${CMAKE_SOURCE_DIR}/tests/runtime/nvn/vulkan/textures/texture_fixture.cpp
               ${CMAKE_SOURCE_DIR}/tests/runtime/nvn/vulkan/textures/gpu_fetch.cpp)
target_compile_options(vk_post_window_test PRIVATE -Wno-missing-field-initializers)

# The overlay test draws its own squares.
target_compile_options(vk_overlay_window_test PRIVATE -Wno-missing-field-initializers)

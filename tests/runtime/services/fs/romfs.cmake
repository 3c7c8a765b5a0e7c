# The RomFS tests check images against an independent reader and encoder, the
# npm package @tootallnate/romfs, installed into the build tree (never
# globally). When the install fails the build goes on and the tests that need
# the package fail with the reason.
set(romfs_npm_dir ${CMAKE_BINARY_DIR}/npm)
set(romfs_npm_pkg ${romfs_npm_dir}/node_modules/@tootallnate/romfs/package.json)
add_custom_command(OUTPUT ${romfs_npm_pkg}
  COMMAND npm install --prefix ${romfs_npm_dir} --no-audit --no-fund --no-save
          @tootallnate/romfs@0.1.1 || echo "npm install of @tootallnate/romfs failed"
  COMMENT "Installing @tootallnate/romfs into ${romfs_npm_dir}")
add_custom_target(romfs_npm ALL DEPENDS ${romfs_npm_pkg})
add_dependencies(romfs_image_test romfs_npm)

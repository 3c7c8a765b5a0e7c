# The SARC and Yaz0 tests check our reader, writer and decoder against the npm
# package @themezernx/sarclib, installed into the build tree (never globally).
# When the install fails the build goes on and the tests fail with the reason.
set(sarc_npm_dir ${CMAKE_BINARY_DIR}/npm-sarclib)
set(sarc_npm_pkg ${sarc_npm_dir}/node_modules/@themezernx/sarclib/package.json)
add_custom_command(OUTPUT ${sarc_npm_pkg}
  COMMAND npm install --prefix ${sarc_npm_dir} --no-audit --no-fund --no-save
          @themezernx/sarclib@2.0.1 || echo "npm install of @themezernx/sarclib failed"
  COMMENT "Installing @themezernx/sarclib into ${sarc_npm_dir}")
add_custom_target(sarc_npm ALL DEPENDS ${sarc_npm_pkg})
add_dependencies(sarc_test sarc_npm)
target_compile_definitions(sarc_test PRIVATE SARCLIB_DIR="${sarc_npm_dir}/node_modules")

# The merge and font-fix tests make and read archives with the npm package
# @themezernx/sarclib that the SARC tests install into the build tree.
foreach(t archive_merge_test romfs_fixes_test)
  add_dependencies(${t} sarc_npm)
  target_compile_definitions(${t} PRIVATE SARCLIB_DIR="${CMAKE_BINARY_DIR}/npm-sarclib/node_modules")
endforeach()

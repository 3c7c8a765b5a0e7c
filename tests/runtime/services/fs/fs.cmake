# The RomFS storage tests decode whole storages with the npm package that the
# RomFS image tests install into the build tree.
add_dependencies(fs_romfs_storage_test romfs_npm)

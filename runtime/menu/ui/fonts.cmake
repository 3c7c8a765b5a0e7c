# The menu's fonts: Baloo 2 SemiBold and Press Start 2P from npm packages,
# pinned and installed into the build tree (never globally; no font is kept
# in the sources). The pixel font is embedded in the program
# (menu_pixel_font.S); the menu font and both fonts' licences (SIL OFL 1.1)
# ship beside the program. When the install fails the build goes on: the
# embedded font is empty, the menu font missing, and the menu falls back to
# the system font.
set(menu_fonts_npm ${CMAKE_BINARY_DIR}/npm-fonts)
set(menu_pixel_font ${CMAKE_BINARY_DIR}/fonts/PressStart2P-Regular.ttf)
set(menu_fonts_stamp ${CMAKE_BINARY_DIR}/fonts/placed.stamp)
add_custom_command(OUTPUT ${menu_pixel_font} ${menu_fonts_stamp}
  COMMAND npm install --prefix ${menu_fonts_npm} --no-audit --no-fund --no-save
          @expo-google-fonts/baloo-2@0.4.2 @expo-google-fonts/press-start-2p@0.4.1
          || echo "npm install of the menu fonts failed"
  COMMAND ${CMAKE_COMMAND} -DNPM_DIR=${menu_fonts_npm} -DPIXEL_FONT=${menu_pixel_font}
          -DOUT_DIR=${CMAKE_CURRENT_BINARY_DIR} -DSTAMP=${menu_fonts_stamp}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/menu/ui/fonts_place.cmake
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/menu/ui/fonts_place.cmake
  COMMENT "Installing the menu fonts into ${menu_fonts_npm}" VERBATIM)
add_custom_target(menu_fonts DEPENDS ${menu_pixel_font} ${menu_fonts_stamp})
add_dependencies(corvale_menu_ui menu_fonts)
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/menu/ui/menu_pixel_font.S PROPERTIES
  COMPILE_DEFINITIONS "CORVALE_PIXEL_FONT=\"${menu_pixel_font}\"" OBJECT_DEPENDS ${menu_pixel_font})

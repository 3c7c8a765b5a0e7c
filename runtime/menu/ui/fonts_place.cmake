# Puts the installed fonts where the build wants them (cmake -P): the pixel
# font at PIXEL_FONT (empty when the package is missing), the menu font and
# the licences in OUT_DIR (left out when missing); then touches STAMP.
set(pkgs ${NPM_DIR}/node_modules/@expo-google-fonts)
set(pixel ${pkgs}/press-start-2p/400Regular/PressStart2P_400Regular.ttf)
if(EXISTS ${pixel})
  configure_file(${pixel} ${PIXEL_FONT} COPYONLY)
else()
  message(WARNING "no Press Start 2P font: the program embeds none")
  file(WRITE ${PIXEL_FONT} "")
endif()
set(places
  "${pkgs}/baloo-2/600SemiBold/Baloo2_600SemiBold.ttf|Baloo2-SemiBold.ttf"
  "${pkgs}/baloo-2/LICENSE_FONT|Baloo2-OFL.txt"
  "${pkgs}/press-start-2p/LICENSE_FONT|PressStart2P-OFL.txt")
foreach(place ${places})
  string(REPLACE "|" ";" pair "${place}")
  list(GET pair 0 from)
  list(GET pair 1 to)
  if(EXISTS ${from})
    configure_file(${from} ${OUT_DIR}/${to} COPYONLY)
  else()
    message(WARNING "missing ${from}: ${to} not shipped")
  endif()
endforeach()
file(TOUCH ${STAMP})

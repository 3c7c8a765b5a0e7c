# Copies the menu font and the fonts' licences into dist/ (cmake -P): each
# name of NAMES (separated by "|") from the folder FROM into the folder TO. A
# file the font install could not provide is left out with a warning, as the
# build leaves it out beside the program.
string(REPLACE "|" ";" names "${NAMES}")
foreach(name ${names})
  if(EXISTS ${FROM}/${name})
    configure_file(${FROM}/${name} ${TO}/${name} COPYONLY)
  else()
    message(WARNING "missing ${FROM}/${name}: not in dist/")
  endif()
endforeach()

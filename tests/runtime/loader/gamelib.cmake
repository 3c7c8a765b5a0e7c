# Small game libraries for the loader's tests: one C file, a variant per -D
# switch, each a shared object in build/tests/gamelib/<variant>.so.
set(gamelib_variants
  good ""
  version2 "GAMELIB_VERSION=2"
  wrong_id "GAMELIB_IDENTITY=\"0000000000000000\""
  long_id "GAMELIB_IDENTITY=\"c2fc7be838e0e7240\""
  null_identity "GAMELIB_IDENTITY=NULL"
  null_result "GAMELIB_NULL_RESULT"
  no_export "GAMELIB_NO_EXPORT"
  null_table "GAMELIB_NULL_TABLE"
  empty "GAMELIB_EMPTY"
  unsorted "GAMELIB_UNSORTED")
set(gamelib_dir ${CMAKE_BINARY_DIR}/tests/gamelib)
list(LENGTH gamelib_variants n)
math(EXPR last "${n} - 1")
foreach(i RANGE 0 ${last} 2)
  math(EXPR j "${i} + 1")
  list(GET gamelib_variants ${i} variant)
  list(GET gamelib_variants ${j} def)
  add_library(gamelib_${variant} MODULE ${CMAKE_CURRENT_LIST_DIR}/gamelib_tables.c)
  set_target_properties(gamelib_${variant} PROPERTIES PREFIX "" OUTPUT_NAME ${variant}
    LIBRARY_OUTPUT_DIRECTORY ${gamelib_dir} C_VISIBILITY_PRESET hidden)
  if(def)
    target_compile_definitions(gamelib_${variant} PRIVATE ${def})
  endif()
  add_dependencies(game_library_test gamelib_${variant})
endforeach()
target_compile_definitions(game_library_test PRIVATE GAMELIB_FIXTURE_DIR="${gamelib_dir}")

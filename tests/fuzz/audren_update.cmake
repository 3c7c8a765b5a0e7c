corvale_fuzz(audren_update_fuzz ${CMAKE_SOURCE_DIR}/tests/fuzz/audren_update_fuzz.cpp
  ${CMAKE_SOURCE_DIR}/runtime/services/audio/audren_update.cpp
  ${CMAKE_SOURCE_DIR}/runtime/services/audio/audren_effect_params.cpp
  ${CMAKE_SOURCE_DIR}/runtime/services/audio/audren_renderer.cpp
  ${CMAKE_SOURCE_DIR}/runtime/diag/log.cpp ${CMAKE_SOURCE_DIR}/runtime/platform/plat_time.cpp
  ${CMAKE_SOURCE_DIR}/runtime/platform/plat_memory.cpp)
target_include_directories(audren_update_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/runtime)

# The JSON reader's differential test reads a corpus of documents with the
# answers of Python's json module, generated at build time.
set(json_corpus ${CMAKE_BINARY_DIR}/tests/runtime/config/json_corpus.txt)
add_custom_command(OUTPUT ${json_corpus}
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/json_corpus.py ${json_corpus}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/json_corpus.py
  COMMENT "Generating the JSON reader's corpus")
add_custom_target(json_corpus DEPENDS ${json_corpus})
add_dependencies(json_test json_corpus)

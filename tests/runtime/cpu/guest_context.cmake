target_sources(guest_context_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/guest_context_layout.c)

# The shared test helpers themselves: frame text, the App builder, the fake clock.
kv_test(support_frame_text_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/support_frame_text_test.cpp
        LIBS kv_app kv_tui LABELS tui)

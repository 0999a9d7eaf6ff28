kv_test(app_keymap_test SOURCES app_keymap_test.cpp LIBS kv_app LABELS unit)

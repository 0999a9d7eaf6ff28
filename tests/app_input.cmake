kv_test(app_keymap_test SOURCES app_keymap_test.cpp LIBS kv_app LABELS unit)
kv_test(app_command_test SOURCES app_command_test.cpp LIBS kv_app LABELS unit)
kv_test(app_sql_run_test SOURCES app_sql_run_test.cpp LIBS kv_app LABELS unit)
kv_test(app_navigation_test SOURCES app_navigation_test.cpp LIBS kv_app LABELS unit)
kv_test(app_keys_test SOURCES app_keys_test.cpp LIBS kv_app LABELS unit)
kv_test(app_palette_test SOURCES app_palette_test.cpp LIBS kv_app LABELS unit)
kv_test(app_mouse_test SOURCES app_mouse_test.cpp LIBS kv_app LABELS unit)
kv_test(app_add_dialog_test SOURCES app_add_dialog_test.cpp LIBS kv_app LABELS unit
        ENV "KV_DIALOG_URL=postgres://u:pw@h/db" "KV_DIALOG_BLANK=   ")

# The application core: state, update step, results and the monitor, and the
# input it takes: key map, commands, SQL runs, shared actions, palette, mouse and
# the add-database dialog.
set(dir ${CMAKE_CURRENT_LIST_DIR})
kv_test(app_test LIBS kv_app LABELS unit
        SOURCES ${dir}/app_state_test.cpp ${dir}/app_update_test.cpp ${dir}/app_keymap_test.cpp
                ${dir}/app_command_test.cpp ${dir}/app_sql_run_test.cpp ${dir}/app_actions_test.cpp
                ${dir}/app_keys_test.cpp ${dir}/app_palette_test.cpp ${dir}/app_mouse_test.cpp
                ${dir}/app_add_dialog_test.cpp
        ENV "KV_DIALOG_URL=postgres://u:pw@h/db" "KV_DIALOG_BLANK=   ")

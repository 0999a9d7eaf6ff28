# The application core: state, update step, results and the monitor, and the
# input it takes: key map, commands, SQL runs, shared actions, palette, mouse and
# the add-database dialog.
set(dir ${CMAKE_CURRENT_LIST_DIR})
kv_test(app_state_test SOURCES ${dir}/app_state_test.cpp LIBS kv_app LABELS unit)
kv_test(app_update_test SOURCES ${dir}/app_update_test.cpp LIBS kv_app LABELS unit)
foreach(t app_keymap_test app_command_test app_sql_run_test app_actions_test
          app_keys_test app_palette_test app_mouse_test)
  kv_test(${t} SOURCES ${dir}/${t}.cpp LIBS kv_app LABELS unit)
endforeach()
kv_test(app_add_dialog_test SOURCES ${dir}/app_add_dialog_test.cpp LIBS kv_app LABELS unit
        ENV "KV_DIALOG_URL=postgres://u:pw@h/db" "KV_DIALOG_BLANK=   ")

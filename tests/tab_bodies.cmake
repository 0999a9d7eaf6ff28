# The five tab bodies: overview, health tool views and reports, health panel,
# SQL tab and results grid, data and branches tabs.
set(dir ${CMAKE_CURRENT_LIST_DIR})
kv_test(screens_overview_test SOURCES ${dir}/screens_overview_test.cpp LIBS kv_screens LABELS unit)
kv_test(screens_sql_test SOURCES ${dir}/screens_sql_test.cpp LIBS kv_screens LABELS unit)
kv_test(ui_health_tab_test SOURCES ${dir}/ui_health_tab_test.cpp LIBS kv_ui LABELS unit)
kv_test(screens_overview_frame_test SOURCES ${dir}/screens_overview_frame_test.cpp LIBS kv_ui LABELS tui)
kv_test(ui_health_tab_frame_test SOURCES ${dir}/ui_health_tab_frame_test.cpp LIBS kv_ui LABELS tui)
kv_test(screens_health_panel_test SOURCES ${dir}/screens_health_panel_test.cpp LIBS kv_screens LABELS tui)
kv_test(screens_sql_frame_test SOURCES ${dir}/screens_sql_frame_test.cpp LIBS kv_ui LABELS tui)
kv_test(ui_data_branches_test SOURCES ${dir}/ui_data_branches_test.cpp LIBS kv_ui LABELS tui)
kv_test(ui_hostile_text_test SOURCES ${dir}/ui_hostile_text_test.cpp LIBS kv_ui LABELS tui)

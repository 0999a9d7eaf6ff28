# The five tab bodies: overview, health tool views and reports, health panel,
# SQL tab and results grid, data and branches tabs.
set(dir ${CMAKE_CURRENT_LIST_DIR})
kv_test(screens_overview_test SOURCES ${dir}/screens_overview_test.cpp LIBS kv_screens LABELS unit)
kv_test(screens_sql_test SOURCES ${dir}/screens_sql_test.cpp LIBS kv_screens LABELS unit)
kv_test(ui_health_tab_test SOURCES ${dir}/ui_health_tab_test.cpp LIBS kv_ui LABELS unit)

# The screens' contents: finding order, the overview, the health panel and the
# SQL tab with its results grid, as models and as drawn frames.
set(dir ${CMAKE_CURRENT_LIST_DIR})
kv_test(screens_findings_test SOURCES ${dir}/screens_findings_test.cpp LIBS kv_screens LABELS unit)
kv_test(screens_overview_test SOURCES ${dir}/screens_overview_test.cpp LIBS kv_screens LABELS unit)
kv_test(screens_sql_test SOURCES ${dir}/screens_sql_test.cpp LIBS kv_screens LABELS unit)
kv_test(screens_overview_frame_test SOURCES ${dir}/screens_overview_frame_test.cpp LIBS kv_ui LABELS tui)
kv_test(screens_health_panel_test SOURCES ${dir}/screens_health_panel_test.cpp LIBS kv_screens LABELS tui)
kv_test(screens_sql_frame_test SOURCES ${dir}/screens_sql_frame_test.cpp LIBS kv_ui LABELS tui)

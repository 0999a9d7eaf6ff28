# The screens' contents: finding order, the overview, the health panel and the
# SQL tab with its results grid, as models and as drawn frames.
set(dir ${CMAKE_CURRENT_LIST_DIR})
kv_test(screens_test LIBS kv_screens LABELS unit
        SOURCES ${dir}/screens_findings_test.cpp ${dir}/screens_overview_test.cpp ${dir}/screens_sql_test.cpp)
kv_test(screens_frame_test LIBS kv_ui LABELS tui
        SOURCES ${dir}/screens_overview_frame_test.cpp ${dir}/screens_health_panel_test.cpp
                ${dir}/screens_sql_frame_test.cpp)

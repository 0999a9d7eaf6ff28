# The drawing of the screen: the frame around every tab (header, sidebar and
# strip, tab bar, status line, notice and overlays) and the tab bodies drawn
# into buffers and compared as text, and the screen as a terminal shows it: the
# renderer's bytes played into libvterm.
set(dir ${CMAKE_CURRENT_LIST_DIR})
pkg_check_modules(VTERM REQUIRED IMPORTED_TARGET vterm)
kv_test(ui_test LIBS kv_ui PkgConfig::VTERM LABELS tui
        SOURCES ${dir}/ui_frame_test.cpp ${dir}/ui_overlays_test.cpp ${dir}/ui_health_tab_frame_test.cpp
                ${dir}/ui_data_branches_test.cpp ${dir}/ui_hostile_text_test.cpp
                ${dir}/ui_frame_hostile_text_test.cpp)
kv_test(ui_health_tab_test SOURCES ${dir}/ui_health_tab_test.cpp LIBS kv_ui LABELS unit)

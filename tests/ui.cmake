# The drawing of the screen: the frame around every tab (header, sidebar and
# strip, tab bar, status line, notice and overlays) and the tab bodies drawn
# into buffers and compared as text.
set(dir ${CMAKE_CURRENT_LIST_DIR})
kv_test(ui_frame_test SOURCES ${dir}/ui_frame_test.cpp LIBS kv_ui LABELS tui)
kv_test(ui_overlays_test SOURCES ${dir}/ui_overlays_test.cpp LIBS kv_ui LABELS tui)
kv_test(ui_health_tab_test SOURCES ${dir}/ui_health_tab_test.cpp LIBS kv_ui LABELS unit)
kv_test(ui_health_tab_frame_test SOURCES ${dir}/ui_health_tab_frame_test.cpp LIBS kv_ui LABELS tui)
kv_test(ui_data_branches_test SOURCES ${dir}/ui_data_branches_test.cpp LIBS kv_ui LABELS tui)
kv_test(ui_hostile_text_test SOURCES ${dir}/ui_hostile_text_test.cpp LIBS kv_ui LABELS tui)
# The screen as a terminal shows it: the renderer's bytes played into libvterm.
pkg_check_modules(VTERM REQUIRED IMPORTED_TARGET vterm)
kv_test(ui_frame_hostile_text_test SOURCES ${dir}/ui_frame_hostile_text_test.cpp LIBS kv_ui PkgConfig::VTERM LABELS tui)

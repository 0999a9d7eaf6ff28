# The frame around every tab: finding order, header, sidebar and strip, tab
# bar, status line, notice and overlays, drawn into buffers and compared as text.
set(dir ${CMAKE_CURRENT_LIST_DIR})
kv_test(screens_findings_test SOURCES ${dir}/screens_findings_test.cpp LIBS kv_screens LABELS unit)
kv_test(ui_frame_test SOURCES ${dir}/ui_frame_test.cpp LIBS kv_ui LABELS unit)
kv_test(ui_overlays_test SOURCES ${dir}/ui_overlays_test.cpp LIBS kv_ui LABELS unit)
# The screen as a terminal shows it: the renderer's bytes played into libvterm.
pkg_check_modules(VTERM REQUIRED IMPORTED_TARGET vterm)
kv_test(ui_frame_hostile_text_test SOURCES ${dir}/ui_frame_hostile_text_test.cpp LIBS kv_ui PkgConfig::VTERM LABELS tui)

# Terminal UI: cell buffer, renderer (checked through libvterm), layout, widgets.
pkg_check_modules(VTERM REQUIRED IMPORTED_TARGET vterm)
find_library(KV_LIBUTIL util)  # openpty
foreach(t tui_buffer_test tui_layout_test tui_widgets_test)
  kv_test(${t} SOURCES ${t}.cpp LIBS kv_tui LABELS tui)
endforeach()
kv_test(tui_render_test SOURCES tui_render_test.cpp LIBS kv_tui PkgConfig::VTERM LABELS tui)
kv_test(tui_terminal_test SOURCES tui_terminal_test.cpp LIBS kv_tui PkgConfig::VTERM ${KV_LIBUTIL} LABELS tui)

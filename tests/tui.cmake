# Terminal UI: cell buffer, renderer (checked through libvterm), layout, widgets.
pkg_check_modules(VTERM REQUIRED IMPORTED_TARGET vterm)
find_library(KV_LIBUTIL util)  # openpty
kv_test(tui_test LIBS kv_tui PkgConfig::VTERM ${KV_LIBUTIL} LABELS tui
        SOURCES tui_buffer_test.cpp tui_layout_test.cpp tui_widgets_test.cpp tui_render_test.cpp
                tui_terminal_test.cpp)

# Terminal UI: cell buffer, renderer (checked through libvterm), layout, widgets.
pkg_check_modules(VTERM REQUIRED IMPORTED_TARGET vterm)
find_library(KV_LIBUTIL util)  # openpty
set(dir ${CMAKE_CURRENT_LIST_DIR})
foreach(t tui_buffer_test tui_layout_test tui_widgets_test)
  if(EXISTS ${dir}/${t}.cpp)
    kv_test(${t} SOURCES ${dir}/${t}.cpp LIBS kv_tui LABELS tui)
  endif()
endforeach()
kv_test(tui_render_test SOURCES ${dir}/tui_render_test.cpp LIBS kv_tui PkgConfig::VTERM LABELS tui)
if(EXISTS ${dir}/tui_terminal_test.cpp)
  kv_test(tui_terminal_test SOURCES ${dir}/tui_terminal_test.cpp LIBS kv_tui PkgConfig::VTERM ${KV_LIBUTIL} LABELS tui)
endif()

# Frame cost of the renderer, side by side with ncurses (linked only here).
pkg_check_modules(KV_NCURSES REQUIRED IMPORTED_TARGET ncurses)
add_executable(tui_bench ${CMAKE_CURRENT_LIST_DIR}/tui_bench.cpp)
target_link_libraries(tui_bench PRIVATE kv_tui kv_term PkgConfig::KV_NCURSES)

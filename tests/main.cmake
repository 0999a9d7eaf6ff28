# The program's own unit: the main loop, the ticker, the input thread, the
# quit signals, the background tasks against the fake tools, and the real
# binary on a pseudo-terminal.
set(dir ${CMAKE_CURRENT_LIST_DIR})
if(TARGET kv_main)
  kv_test(main_loop_test SOURCES ${dir}/main_loop_test.cpp LIBS kv_main LABELS unit)
endif()

# The program's own unit: the main loop, the ticker, the input thread, the
# quit signals, the background tasks against the fake tools, and the real
# binary on a pseudo-terminal.
set(dir ${CMAKE_CURRENT_LIST_DIR})
if(TARGET kv_main)
  kv_test(main_loop_test SOURCES ${dir}/main_loop_test.cpp LIBS kv_main LABELS unit)
endif()
if(TARGET kv_main)
  kv_test(main_tasks_test SOURCES ${dir}/main_tasks_test.cpp LIBS kv_main LABELS tools)
  kv_uses_fake_tools(main_tasks_test)
endif()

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
if(TARGET kv_main AND TARGET kvtest_e2e)
  kv_test(main_session_test SOURCES ${dir}/main_session_test.cpp LIBS kvtest_e2e kv_term LABELS e2e TIMEOUT 120)
  target_compile_definitions(main_session_test PRIVATE KAVLIN_BIN="$<TARGET_FILE:kavlin>")
  add_dependencies(main_session_test kavlin)
endif()
if(TARGET kv_main)
  find_library(KV_LIBUTIL_MAIN util)  # openpty
  kv_test(main_input_test SOURCES ${dir}/main_input_test.cpp LIBS kv_main ${KV_LIBUTIL_MAIN} LABELS tui)
endif()

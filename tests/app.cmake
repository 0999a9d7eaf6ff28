# The application core: state, update step, results and the monitor.
set(dir ${CMAKE_CURRENT_LIST_DIR})
kv_test(app_state_test SOURCES ${dir}/app_state_test.cpp LIBS kv_app LABELS unit)
kv_test(app_update_test SOURCES ${dir}/app_update_test.cpp LIBS kv_app LABELS unit)

kv_test(task_error_test SOURCES task_error_test.cpp LIBS kv_task_error LABELS unit)

kv_test(sanitize_test SOURCES sanitize_test.cpp LIBS kv_sanitize LABELS unit)
kv_test(task_error_test SOURCES task_error_test.cpp LIBS kv_task_error LABELS unit)
kv_test(config_test SOURCES config_test.cpp LIBS kv_config LABELS unit)
kv_test(config_hostile_test SOURCES config_hostile_test.cpp LIBS kv_config LABELS unit)

kv_test(sanitize_test SOURCES sanitize_test.cpp LIBS kv_sanitize LABELS unit)

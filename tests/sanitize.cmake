kv_test(sanitize_test SOURCES sanitize_test.cpp sanitize_property_test.cpp LIBS kv_sanitize kv_pg LABELS unit)

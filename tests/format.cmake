kv_test(format_test SOURCES format_test.cpp LIBS kv_format LABELS unit)

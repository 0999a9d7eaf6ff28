kv_test(util_test SOURCES util_test.cpp LIBS kv_util LABELS unit)

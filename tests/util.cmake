kv_test(util_test SOURCES util_test.cpp LIBS kv_util LABELS unit)
kv_test(util_file_test SOURCES util_file_test.cpp LIBS kv_util LABELS unit)

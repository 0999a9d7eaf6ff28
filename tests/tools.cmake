kv_test(process_test SOURCES process_test.cpp LIBS kv_util LABELS unit)

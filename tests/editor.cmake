kv_test(editor_test SOURCES editor_test.cpp LIBS kv_editor LABELS unit)

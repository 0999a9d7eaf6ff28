kv_test(palette_test SOURCES palette_test.cpp LIBS kv_palette LABELS unit)

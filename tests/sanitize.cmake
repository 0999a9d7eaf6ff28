kv_test(sanitize_test SOURCES sanitize_test.cpp sanitize_property_test.cpp sanitize_outside_text_test.cpp LIBS kv_sanitize kv_pg LABELS unit)
# The one path of outside text from each of its sources, with the session's secrets.
kv_test(sanitize_sources_test SOURCES sanitize_sources_test.cpp LIBS kv_cli kv_db kv_health kv_skivo kv_ssh LABELS unit)

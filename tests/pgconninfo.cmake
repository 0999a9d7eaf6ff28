kv_test(pg_conninfo_test SOURCES pg_conninfo_test.cpp LIBS kv_pg LABELS unit)
kv_test(pg_transport_test SOURCES pg_transport_test.cpp LIBS kv_pg kv_asio LABELS unit)

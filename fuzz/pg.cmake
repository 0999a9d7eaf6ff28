# The PostgreSQL client's handling of whatever the server sends.
kv_fuzz_target(pg_messages_fuzz SOURCES pg_messages_fuzz.cpp pg_session_fuzz.cpp LIBS kv_pg)

# Database sessions: the FIFO lock, result tables, data-tab queries and the
# guarded transaction against the real clusters (the jump-host path is in ssh.cmake).
kv_test(db_fifo_lock_test SOURCES db_fifo_lock_test.cpp LIBS kv_util LABELS unit)
kv_test(db_result_test SOURCES db_result_test.cpp LIBS kv_db LABELS unit)
kv_test(db_session_test SOURCES db_session_test.cpp LIBS kv_db kvtest_pg LABELS pg FIXTURES pg TIMEOUT 180)
kv_test(db_cert_bundle_test SOURCES db_cert_bundle_test.cpp LIBS kv_db LABELS unit)

# Database sessions: the FIFO lock, result tables, data-tab queries, the
# guarded transaction against the real clusters, and the ssh jump-host path
# through a fake ssh program.
kv_test(fifo_lock_test SOURCES fifo_lock_test.cpp LIBS kv_util LABELS unit)
kv_test(db_result_test SOURCES db_result_test.cpp LIBS kv_db LABELS unit)
kv_test(db_session_test SOURCES db_session_test.cpp LIBS kv_db kvtest_pg LABELS pg FIXTURES pg TIMEOUT 180)

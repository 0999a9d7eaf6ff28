# Database sessions: result tables, data-tab queries, the direct connection and
# its trust store, and the guarded transaction against the real clusters (the
# jump-host path is in ssh.cmake).
kv_test(db_test SOURCES db_result_test.cpp db_trust_store_test.cpp db_cert_bundle_test.cpp LIBS kv_db LABELS unit)
if(KV_GCC12)
  # GCC 12's false report on memcmp under a set of byte strings (see the top CMakeLists.txt).
  target_compile_options(db_test PRIVATE -Wno-stringop-overread)
endif()
kv_test(db_session_test SOURCES db_session_test.cpp LIBS kv_db kvtest_pg LABELS pg FIXTURES pg TIMEOUT 180)
kv_test(db_connect_test SOURCES db_connect_test.cpp LIBS kv_db kvtest_pg LABELS pg FIXTURES pg
        ENV SSL_CERT_FILE=${KV_PGCLUSTER_DIR}/certs/ca.crt)

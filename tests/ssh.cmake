# The ssh tunnel, through the fake ssh (tests/fakes/ssh.cpp) and a real sshd.
set(KV_FAKE_SSH_LOG ${CMAKE_CURRENT_BINARY_DIR}/fake-ssh-log)
file(MAKE_DIRECTORY ${KV_FAKE_SSH_LOG})
kv_test(ssh_tunnel_test SOURCES ssh_tunnel_test.cpp LIBS kv_db kvtest_pg LABELS ssh pg FIXTURES pg TIMEOUT 180
        ENV KAVLIN_SSH_BIN=${CMAKE_CURRENT_BINARY_DIR}/fakes/ssh FAKE_SSH_LOG_DIR=${KV_FAKE_SSH_LOG})
add_dependencies(ssh_tunnel_test kvfake_ssh)
kv_test(ssh_sshd_test SOURCES ssh_sshd_test.cpp LIBS kv_db kvtest_pg LABELS ssh pg FIXTURES pg TIMEOUT 120)

# The ssh tunnel, through the fake ssh (tests/fakes/ssh.cpp) and a real sshd.
# Each test process points the fake's FAKE_SSH_LOG_DIR at a directory of its own.
kv_test(ssh_tunnel_test SOURCES ssh_tunnel_test.cpp LIBS kv_db kvtest_pg LABELS ssh pg FIXTURES pg TIMEOUT 180
        ENV KAVLIN_SSH_BIN=${CMAKE_CURRENT_BINARY_DIR}/fakes/ssh)
add_dependencies(ssh_tunnel_test kvfake_ssh)
kv_test(ssh_sshd_test SOURCES ssh_sshd_test.cpp LIBS kv_db kvtest_pg LABELS ssh pg FIXTURES pg TIMEOUT 120)

kv_test(cli_test SOURCES cli_test.cpp LIBS kv_cli LABELS unit)
kv_test(cli_ssh_spec_test SOURCES cli_ssh_spec_test.cpp LIBS kv_config LABELS unit)
kv_test(cli_console_test SOURCES cli_console_test.cpp LIBS kv_cli LABELS unit)
add_dependencies(cli_console_test kavlin)

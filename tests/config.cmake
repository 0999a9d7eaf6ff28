# The configuration model and file, the jump-host text and the gate of new entries.
kv_test(config_test SOURCES config_test.cpp LIBS kv_config LABELS unit)
kv_test(config_ssh_spec_test SOURCES config_ssh_spec_test.cpp LIBS kv_config LABELS unit)
kv_test(config_add_profile_test SOURCES config_add_profile_test.cpp LIBS kv_config LABELS unit)
kv_test(config_save_test SOURCES config_save_test.cpp LIBS kv_config LABELS unit)
kv_test(config_hostile_test SOURCES config_hostile_test.cpp LIBS kv_config LABELS unit)

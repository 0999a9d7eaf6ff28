# The configuration model and file, the jump-host text and the gate of new entries.
kv_test(config_test LIBS kv_config LABELS unit
        SOURCES config_test.cpp config_ssh_spec_test.cpp config_add_profile_test.cpp config_save_test.cpp
                config_hostile_test.cpp)

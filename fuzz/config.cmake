# The configuration reader, over hand-written and hostile files.
kv_fuzz_target(config_fuzz SOURCES config_fuzz.cpp LIBS kv_config)

# The command line: its grammar, the console commands run as the real binary,
# and `kavlin add` end to end with the fake health tool standing in for ruvok.
kv_test(cli_test SOURCES cli_test.cpp cli_console_test.cpp LIBS kv_cli LABELS unit)
add_dependencies(cli_test kavlin)
# Each case starts the program, whose start-up under the sanitizers alone
# takes a second; a test of several cases on two busy cores needs more than
# the usual guard against a hang.
kv_test(cli_add_test SOURCES cli_add_test.cpp LIBS kv_util kv_proc kv_config LABELS tools e2e TIMEOUT 600)
kv_uses_fake_tools(cli_add_test)
add_dependencies(cli_add_test kavlin)
target_compile_definitions(cli_add_test PRIVATE KAVLIN_BIN="$<TARGET_FILE:kavlin>")
# Concurrent add and remove processes against one file and two files in one
# directory: the console commands alone, started hundreds of times. Eighteen
# start at once, so the race runs alone: on two cores it would otherwise
# starve the tests beside it past their tools' and locks' own time limits.
add_executable(kvtest_console ${CMAKE_CURRENT_LIST_DIR}/support/console_main.cpp)
target_link_libraries(kvtest_console PRIVATE kv_cli)
# Loaded at a fixed address: no start-up pass over the sanitizers' millions of
# pointers, a third of each start's cost.
target_link_options(kvtest_console PRIVATE -no-pie)
kv_test(cli_save_race_test SOURCES cli_save_race_test.cpp LIBS kv_config LABELS tools e2e TIMEOUT 600 RUN_SERIAL)
add_dependencies(cli_save_race_test kvtest_console)
target_compile_definitions(cli_save_race_test PRIVATE KAVLIN_CONSOLE_BIN="$<TARGET_FILE:kvtest_console>")

# Running the health tool: the fake tool as a real child process; companion
# tools in a process group of their own: what they leave behind dies with them.
kv_test(runner_test SOURCES runner_health_tool_test.cpp runner_group_test.cpp
        LIBS kv_runner kv_skivo kv_health LABELS tools)
kv_uses_fake_tools(runner_test)

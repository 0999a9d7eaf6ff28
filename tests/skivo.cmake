# The branching tool: its documents, and its runs against the fake tool.
kv_test(skivo_json_test SOURCES skivo_json_test.cpp LIBS kv_skivo LABELS unit)
kv_test(skivo_tool_test SOURCES skivo_tool_test.cpp LIBS kv_skivo LABELS tools)
kv_uses_fake_tools(skivo_tool_test)

# Companion tools, health model, child processes and the add command.

# The fake tools: one program built twice, named like the real ones so a link
# to it in a test's directory stands in for either.
foreach(tool ruvok skivo)
  add_executable(fake_${tool} ${CMAKE_CURRENT_SOURCE_DIR}/fakes/ruvok_fake.cpp)
  target_compile_definitions(fake_${tool} PRIVATE
    FAKE_TOOL="${tool}"
    FAKE_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/fakes/fixtures")
  set_target_properties(fake_${tool} PROPERTIES
    OUTPUT_NAME ${tool}
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/fakes)
endforeach()

kv_test(process_test SOURCES process_test.cpp LIBS kv_util LABELS unit)

kv_test(tools_json_test SOURCES tools_json_test.cpp LIBS kv_health kv_skivo LABELS unit)
kv_test(tools_health_test SOURCES tools_health_test.cpp LIBS kv_health LABELS unit)

kv_test(tools_runner_test SOURCES tools_runner_test.cpp LIBS kv_runner kv_skivo kv_health LABELS tools)
add_dependencies(tools_runner_test fake_ruvok fake_skivo)
target_compile_definitions(tools_runner_test PRIVATE
  FAKE_RUVOK="$<TARGET_FILE:fake_ruvok>" FAKE_SKIVO="$<TARGET_FILE:fake_skivo>")

if(TARGET kavlin)
  kv_test(tools_add_test SOURCES tools_add_test.cpp LIBS kv_util kv_config LABELS tools e2e)
  add_dependencies(tools_add_test fake_ruvok kavlin)
  target_compile_definitions(tools_add_test PRIVATE
    FAKE_RUVOK="$<TARGET_FILE:fake_ruvok>" KAVLIN_BIN="$<TARGET_FILE:kavlin>")
endif()

kv_test(runner_group_test SOURCES runner_group_test.cpp LIBS kv_runner kv_skivo LABELS tools)
add_dependencies(runner_group_test fake_ruvok fake_skivo)
target_compile_definitions(runner_group_test PRIVATE
  FAKE_RUVOK="$<TARGET_FILE:fake_ruvok>" FAKE_SKIVO="$<TARGET_FILE:fake_skivo>")

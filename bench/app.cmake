# The whole program against psql: query to screen, keystroke to frame, monitor
# scale and resident memory, each side by side in one run (bench/run-app.sh).
pkg_check_modules(KV_VTERM_B REQUIRED IMPORTED_TARGET vterm)
add_executable(bench_fake_ruvok ${PROJECT_SOURCE_DIR}/tests/fakes/ruvok_fake.cpp)
target_compile_definitions(bench_fake_ruvok PRIVATE
  FAKE_TOOL="ruvok" FAKE_FIXTURES="${PROJECT_SOURCE_DIR}/tests/fakes/fixtures")
set_target_properties(bench_fake_ruvok PROPERTIES OUTPUT_NAME ruvok RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/fake)
add_executable(bench_fake_skivo ${PROJECT_SOURCE_DIR}/tests/fakes/ruvok_fake.cpp)
target_compile_definitions(bench_fake_skivo PRIVATE
  FAKE_TOOL="skivo" FAKE_FIXTURES="${PROJECT_SOURCE_DIR}/tests/fakes/fixtures")
set_target_properties(bench_fake_skivo PROPERTIES OUTPUT_NAME skivo RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/fake)

add_executable(app_bench ${CMAKE_CURRENT_SOURCE_DIR}/app_bench.cpp ${PROJECT_SOURCE_DIR}/tests/pg/fixture.cpp)
target_include_directories(app_bench PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
target_compile_definitions(app_bench PRIVATE
  KAVLIN_BINARY_DIR="${PROJECT_BINARY_DIR}"
  KAVLIN_BIN="$<TARGET_FILE:kavlin>" FAKE_RUVOK="$<TARGET_FILE:bench_fake_ruvok>"
  FAKE_SKIVO="$<TARGET_FILE:bench_fake_skivo>")
target_link_libraries(app_bench PRIVATE PkgConfig::KV_VTERM_B)
add_dependencies(app_bench kavlin bench_fake_ruvok bench_fake_skivo)

# The update step, the frame and a keystroke in-process, 10 to 500 databases (no cluster needed).
add_executable(monitor_bench ${CMAKE_CURRENT_SOURCE_DIR}/monitor_bench.cpp)
target_include_directories(monitor_bench PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
target_compile_definitions(monitor_bench PRIVATE FAKE_FIXTURES="${PROJECT_SOURCE_DIR}/tests/fakes/fixtures")
target_link_libraries(monitor_bench PRIVATE kv_ui kv_app kv_health)

# The program's own CPU per health check through the task path, against the fake
# health tool (no cluster needed).
add_executable(tool_bench ${CMAKE_CURRENT_SOURCE_DIR}/tool_bench.cpp)
target_include_directories(tool_bench PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
target_compile_definitions(tool_bench PRIVATE
  FAKE_RUVOK="$<TARGET_FILE:bench_fake_ruvok>" KAVLIN_BIN="$<TARGET_FILE:kavlin>")
find_library(KV_LIBUTIL_B util)  # forkpty
target_link_libraries(tool_bench PRIVATE kv_main ${KV_LIBUTIL_B})
add_dependencies(tool_bench bench_fake_ruvok kavlin)

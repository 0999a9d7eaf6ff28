# Start to first frame against psql, and the idle cost of the monitor
# (bench/run-start.sh). Uses the fake health tool of bench/app.cmake.
add_executable(start_bench ${CMAKE_CURRENT_LIST_DIR}/start_bench.cpp ${PROJECT_SOURCE_DIR}/tests/pg/fixture.cpp)
target_include_directories(start_bench PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
find_library(KV_LIBUTIL_BENCH util)  # forkpty
target_link_libraries(start_bench PRIVATE ${KV_LIBUTIL_BENCH})
target_compile_definitions(start_bench PRIVATE
  KAVLIN_BINARY_DIR="${PROJECT_BINARY_DIR}"
  KAVLIN_BIN="$<TARGET_FILE:kavlin>" FAKE_RUVOK="$<TARGET_FILE:bench_fake_ruvok>")
add_dependencies(start_bench kavlin bench_fake_ruvok)

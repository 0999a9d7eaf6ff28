# Resident memory over a long monitor run (bench/run-soak.sh). Uses the fake
# health tool of bench/app.cmake; no database server is needed.
add_executable(soak_bench ${CMAKE_CURRENT_LIST_DIR}/soak_bench.cpp)
target_include_directories(soak_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
find_library(KV_LIBUTIL_SOAK util)  # forkpty
target_link_libraries(soak_bench PRIVATE ${KV_LIBUTIL_SOAK})
target_compile_definitions(soak_bench PRIVATE
  KAVLIN_BIN="$<TARGET_FILE:kavlin>" FAKE_RUVOK="$<TARGET_FILE:bench_fake_ruvok>")
add_dependencies(soak_bench kavlin bench_fake_ruvok)

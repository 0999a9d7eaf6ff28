# One whole SQL request as the program runs it, the bare hand-off to the
# database thread, and libpq doing the same statements (bench/run-query.sh
# runs it). libpq is linked into this benchmark only.
pkg_check_modules(KV_LIBPQ_Q REQUIRED IMPORTED_TARGET libpq)
add_executable(query_bench ${CMAKE_CURRENT_SOURCE_DIR}/query_bench.cpp ${PROJECT_SOURCE_DIR}/tests/pg/fixture.cpp)
target_include_directories(query_bench PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
target_compile_definitions(query_bench PRIVATE KAVLIN_BINARY_DIR="${PROJECT_BINARY_DIR}")
target_link_libraries(query_bench PRIVATE kv_main kv_db kv_asio PkgConfig::KV_LIBPQ_Q)

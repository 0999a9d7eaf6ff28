# Our PostgreSQL client against libpq on the same work (bench/run-pg.sh runs it).
# libpq is linked into this benchmark only; the program never uses it.
pkg_check_modules(KV_LIBPQ REQUIRED IMPORTED_TARGET libpq)
add_executable(pg_bench ${CMAKE_CURRENT_SOURCE_DIR}/pg_bench.cpp ${PROJECT_SOURCE_DIR}/tests/pg/fixture.cpp)
target_include_directories(pg_bench PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
target_compile_definitions(pg_bench PRIVATE KAVLIN_BINARY_DIR="${PROJECT_BINARY_DIR}")
target_link_libraries(pg_bench PRIVATE kv_db kv_pg kv_asio PkgConfig::KV_LIBPQ)

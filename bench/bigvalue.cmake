# One large value, server error or notice against psql: peak memory and CPU
# (bench/run-bigvalue.sh runs it).
add_executable(bigvalue_bench ${CMAKE_CURRENT_SOURCE_DIR}/bigvalue_bench.cpp ${PROJECT_SOURCE_DIR}/tests/pg/fixture.cpp)
target_include_directories(bigvalue_bench PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
target_compile_definitions(bigvalue_bench PRIVATE KAVLIN_BINARY_DIR="${PROJECT_BINARY_DIR}")
target_link_libraries(bigvalue_bench PRIVATE kv_db kv_asio)

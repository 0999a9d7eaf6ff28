# The throwaway PostgreSQL clusters (tests/pg/cluster.sh): started once per ctest run
# for the tests that say `FIXTURES pg`, and stopped afterwards whatever those tests did.
set(KV_PGCLUSTER_DIR ${CMAKE_BINARY_DIR}/pgcluster)
add_test(NAME pg_cluster_start
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/pg/cluster.sh start ${KV_PGCLUSTER_DIR})
set_tests_properties(pg_cluster_start PROPERTIES FIXTURES_SETUP pg LABELS pg TIMEOUT 180)
add_test(NAME pg_cluster_stop
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/pg/cluster.sh stop ${KV_PGCLUSTER_DIR})
set_tests_properties(pg_cluster_stop PROPERTIES FIXTURES_CLEANUP pg LABELS pg TIMEOUT 120)

# Typed access to the clusters' env file for the tests: tests/pg/fixture.h.
add_library(kvtest_pg STATIC ${CMAKE_CURRENT_SOURCE_DIR}/pg/fixture.cpp)
target_include_directories(kvtest_pg PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(kvtest_pg PRIVATE KAVLIN_BINARY_DIR="${PROJECT_BINARY_DIR}")

# The fixture itself.
kv_test(pgfixture_test SOURCES pg/fixture_test.cpp LIBS kvtest_pg LABELS pg FIXTURES pg)


# The PostgreSQL protocol client: codec and SCRAM without a server, connection
# strings, transports, scripted fake servers for what a real one will not do,
# and the real cluster.
add_library(kvtest_pgfake STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/pg/fakes/fake_server.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/pg/fakes/client_util.cpp)
target_include_directories(kvtest_pgfake PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(kvtest_pgfake PUBLIC kv_pg)

kv_test(pg_test LIBS kvtest_pgfake kv_sanitize kv_asio LABELS unit
        SOURCES pg_proto_test.cpp pg_conninfo_test.cpp pg_client_fake_test.cpp pg_transport_test.cpp)
kv_test(pg_client_test SOURCES pg_client_test.cpp LIBS kvtest_pgfake kv_sanitize kvtest_pg LABELS pg FIXTURES pg)
# The codec stays free of the connection's runtime: it compiles without Asio.
add_test(NAME pg_codec_alone
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/pg_codec_alone_test.sh ${CMAKE_CXX_COMPILER} ${PROJECT_SOURCE_DIR}/src
                 ${PROJECT_SOURCE_DIR}/src/pg/proto.h ${PROJECT_SOURCE_DIR}/src/pg/proto.cpp
                 ${PROJECT_SOURCE_DIR}/fuzz/pg_messages_fuzz.cpp)
set_tests_properties(pg_codec_alone PROPERTIES LABELS unit TIMEOUT 120)

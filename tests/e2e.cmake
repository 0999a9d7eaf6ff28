# End to end: the real kavlin in tmux against the test clusters and the fake
# ruvok, skivo and ssh (tests/e2e/harness.h). Each case is its own CTest test,
# so the cases run in parallel, each with a private tmux server.
if(TARGET kavlin)
  add_library(kvtest_e2e STATIC ${CMAKE_CURRENT_SOURCE_DIR}/e2e/harness.cpp)
  target_include_directories(kvtest_e2e PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(kvtest_e2e PUBLIC GTest::gtest)
  target_compile_definitions(kvtest_e2e PRIVATE
    KAVLIN_BIN="$<TARGET_FILE:kavlin>"
    FAKE_RUVOK="$<TARGET_FILE:fake_ruvok>" FAKE_SKIVO="$<TARGET_FILE:fake_skivo>"
    FAKE_SSH="$<TARGET_FILE:kvfake_ssh>")
  add_dependencies(kvtest_e2e kavlin fake_ruvok fake_skivo kvfake_ssh)

  kv_test(e2e_test LABELS e2e FIXTURES pg TIMEOUT 120 LIBS kvtest_e2e kvtest_pg
          SOURCES e2e/start_test.cpp e2e/screen_test.cpp e2e/navigation_test.cpp e2e/sql_test.cpp e2e/data_test.cpp
                  e2e/health_test.cpp e2e/fault_test.cpp e2e/keys_test.cpp e2e/overlay_test.cpp e2e/add_test.cpp)
endif()

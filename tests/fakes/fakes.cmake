# The stand-ins for outside programs, built into <build>/tests/fakes.

# The fake companion tools: one program built twice, named like the real ones
# so a link to it in a test's directory stands in for either.
foreach(tool ruvok skivo)
  add_executable(fake_${tool} ${CMAKE_CURRENT_LIST_DIR}/ruvok_fake.cpp)
  target_compile_definitions(fake_${tool} PRIVATE
    FAKE_TOOL="${tool}"
    FAKE_FIXTURES="${CMAKE_CURRENT_LIST_DIR}/fixtures")
  set_target_properties(fake_${tool} PROPERTIES
    OUTPUT_NAME ${tool}
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/fakes)
endforeach()

# A stand-in for the OpenSSH client (fakes/ssh.cpp), handed to the tests
# through KAVLIN_SSH_BIN.
add_executable(kvfake_ssh ${CMAKE_CURRENT_LIST_DIR}/ssh.cpp)
set_target_properties(kvfake_ssh PROPERTIES OUTPUT_NAME ssh RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/fakes)

# A test target that runs the fake tools: their paths as FAKE_RUVOK and FAKE_SKIVO,
# the documents they print as FAKE_FIXTURES.
set(KV_FAKE_FIXTURES ${CMAKE_CURRENT_LIST_DIR}/fixtures)
function(kv_uses_fake_tools target)
  add_dependencies(${target} fake_ruvok fake_skivo)
  target_compile_definitions(${target} PRIVATE
    FAKE_RUVOK="$<TARGET_FILE:fake_ruvok>" FAKE_SKIVO="$<TARGET_FILE:fake_skivo>"
    FAKE_FIXTURES="${KV_FAKE_FIXTURES}")
endfunction()

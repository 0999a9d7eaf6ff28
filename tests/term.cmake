# Terminal control: input decoding, raw mode, the crash path, the input reader.
find_library(KV_LIBUTIL util)  # openpty: libutil on Linux and FreeBSD
set(dir ${CMAKE_CURRENT_LIST_DIR})
kv_test(term_decoder_test SOURCES ${dir}/term_decoder_test.cpp LIBS kv_term LABELS tui)
if(EXISTS ${dir}/term_pty_test.cpp)
  kv_test(term_pty_test SOURCES ${dir}/term_pty_test.cpp LIBS kv_term ${KV_LIBUTIL} LABELS tui)
endif()

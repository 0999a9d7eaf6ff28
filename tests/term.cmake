# Terminal control: input decoding, raw mode, the crash path, the input reader.
find_library(KV_LIBUTIL util)  # openpty: libutil on Linux and FreeBSD
kv_test(term_test SOURCES term_decoder_test.cpp term_pty_test.cpp LIBS kv_term ${KV_LIBUTIL} LABELS tui)

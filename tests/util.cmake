# Errors and UTF-8, files, the FIFO lock and semaphore, the inbox, the event channel and the growing buffer.
kv_test(util_test LIBS kv_util LABELS unit
        SOURCES util_test.cpp util_file_test.cpp util_fifo_lock_test.cpp util_inbox_test.cpp
                util_channel_test.cpp util_grow_buffer_test.cpp)

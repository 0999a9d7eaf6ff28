# Errors and UTF-8, files, the FIFO lock and semaphore, the inbox, child processes and the event channel.
kv_test(util_test LIBS kv_util LABELS unit
        SOURCES util_test.cpp util_file_test.cpp util_fifo_lock_test.cpp util_inbox_test.cpp
                util_channel_test.cpp)
kv_test_objects(util_process_cases SOURCES util_process_test.cpp LIBS kv_util)
kv_test(util_process_test SOURCES $<TARGET_OBJECTS:util_process_cases> LIBS kv_util LABELS unit)
# The same cases again with exits noticed through SIGCHLD, as on a system
# without process descriptors.
kv_test(util_process_sigchld_test SOURCES $<TARGET_OBJECTS:util_process_cases> support/sigchld_watch.cpp
        LIBS kv_util LABELS unit PREFIX "SigChld.")
# And with children started by posix_spawnp, as where vfork is not used.
kv_test(util_process_posix_spawn_test SOURCES $<TARGET_OBJECTS:util_process_cases> support/posix_spawn_launch.cpp
        LIBS kv_util LABELS unit PREFIX "PosixSpawn.")

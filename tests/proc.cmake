# Child processes: spawning, draining, reaping and adoption, the watchdog.
kv_test_objects(proc_process_cases SOURCES proc_process_test.cpp LIBS kv_proc)
kv_test(proc_process_test SOURCES $<TARGET_OBJECTS:proc_process_cases> LIBS kv_proc LABELS unit)
# The same cases again with exits noticed through SIGCHLD, as on a system
# without process descriptors.
kv_test(proc_process_sigchld_test SOURCES $<TARGET_OBJECTS:proc_process_cases> support/sigchld_watch.cpp
        LIBS kv_proc LABELS unit PREFIX "SigChld.")
# And with children started by posix_spawnp, as where vfork is not used.
kv_test(proc_process_posix_spawn_test SOURCES $<TARGET_OBJECTS:proc_process_cases> support/posix_spawn_launch.cpp
        LIBS kv_proc LABELS unit PREFIX "PosixSpawn.")

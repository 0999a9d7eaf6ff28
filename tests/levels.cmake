# The layers of src/: scripts/check-levels holds every #include to the levels
# and DEPS of the kv_unit declarations; a planted tree shows that it fails.
add_test(NAME levels_check COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/check-levels ${PROJECT_SOURCE_DIR}/src)
add_test(NAME levels_check_planted
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/levels_check_test.sh ${PROJECT_SOURCE_DIR}/scripts/check-levels)
set_tests_properties(levels_check levels_check_planted PROPERTIES LABELS unit TIMEOUT 60)

# The health model: the health tool's documents, the score and the panel.
kv_test(health_report_test SOURCES health_report_test.cpp LIBS kv_health LABELS unit)
kv_test(health_score_test SOURCES health_score_test.cpp LIBS kv_health LABELS unit)

# The health model: the health tool's documents, the score and the panel.
kv_test(health_test SOURCES health_report_test.cpp health_score_test.cpp LIBS kv_health LABELS unit)

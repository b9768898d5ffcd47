armor_test(test_config SOURCES app/test_config.cpp LIBS armor_core)

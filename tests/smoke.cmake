armor_test(test_config SOURCES unit/test_config.cpp LIBS armor_core)

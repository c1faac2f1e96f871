vesk_fuzz_target(fuzz_config fuzz_config.cpp vesk_core)

vesk_fuzz_target(fuzz_kiss fuzz_kiss.cpp vesk_mesh)
vesk_fuzz_target(fuzz_zmp fuzz_zmp.cpp vesk_mesh)

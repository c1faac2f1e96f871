vesk_fuzz_target(fuzz_kiss fuzz_kiss.cpp ${CMAKE_SOURCE_DIR}/src/network/auto_interface.cpp vesk_mesh)
vesk_fuzz_target(fuzz_zmp fuzz_zmp.cpp vesk_mesh)

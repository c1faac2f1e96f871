# From the decoders' own sources: the rest of the mesh library is none of what is fuzzed.
set(mesh ${CMAKE_SOURCE_DIR}/src/mesh)
vesk_fuzz_target(fuzz_kiss fuzz_kiss.cpp ${mesh}/kiss_interface.cpp ${mesh}/auto_interface.cpp
    ${mesh}/transport.cpp vesk_rns vesk_core)
vesk_fuzz_target(fuzz_zmp fuzz_zmp.cpp ${mesh}/zmp.cpp vesk_core)

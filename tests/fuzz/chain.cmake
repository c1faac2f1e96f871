# Built from the decoders' own sources rather than the chain library, whose WebSocket client
# is most of the fuzz build's time and none of what is fuzzed.
set(chain ${CMAKE_SOURCE_DIR}/src/chain)
vesk_fuzz_target(fuzz_chain_decoders fuzz_chain_decoders.cpp ${chain}/scale.cpp ${chain}/ss58.cpp
    ${chain}/metadata.cpp ${chain}/endpoint.cpp vesk_core)
target_link_libraries(fuzz_chain_decoders PRIVATE Boost::url PkgConfig::SODIUM PkgConfig::XXHASH)

# Decoders of the node's services. They are built from their own sources rather than the whole
# service library, which keeps the fuzz build small.
set(net ${CMAKE_SOURCE_DIR}/src/network)
set(mesh ${CMAKE_SOURCE_DIR}/src/mesh)
vesk_fuzz_target(fuzz_slip fuzz_slip.cpp ${net}/repeater/serial_repeater.cpp
    ${mesh}/interface_manager.cpp ${mesh}/transport.cpp vesk_rns vesk_core)
vesk_fuzz_target(fuzz_dns fuzz_dns.cpp ${net}/gateway/dns_server.cpp)
target_link_libraries(fuzz_dns PRIVATE vesk_core PkgConfig::LDNS)

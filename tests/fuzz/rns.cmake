# Decoders of the Reticulum stack: packets, announces and what the transport does with them.
vesk_fuzz_target(fuzz_rns_packet fuzz_rns_packet.cpp vesk_rns)
vesk_fuzz_target(fuzz_rns_announce fuzz_rns_announce.cpp vesk_rns)
vesk_fuzz_target(fuzz_rns_hdlc fuzz_rns_hdlc.cpp vesk_rns)
vesk_fuzz_target(fuzz_rns_link fuzz_rns_link.cpp vesk_rns)

#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/bytes.h"
#include "core/db.h"
#include "mesh/transport.h"
#include "network/sync/korvast_proof.h"

// The receiver of the node's state and trust traffic: state records, digests, registry
// updates, pull requests and hub proofs, each envelope handled whole under the store lock.

namespace vesk::network {

// A pull request is answered only over links at least this fast: the answer is large, and a
// LoRa mesh must not be flooded.
inline constexpr std::uint64_t pull_min_link_speed = 50'000;  // bit/s

// The shared handles the listener works with.
struct ListenerContext {
    std::shared_ptr<mesh::MeshTransport> transport;
    core::VeskDBHandle store;
    std::shared_ptr<StakeQuery> stake;
    std::shared_ptr<VerifiedKorvasts> verified_korvasts;
};

// Handles one packet completely: decodes the envelope (silently dropping what does not decode
// or is of another type), takes the store lock and acts on the payload, including the waits on
// the transport and the chain. Never fails; logs what it decides.
boost::asio::awaitable<void> handle_packet(const ListenerContext& context,
                                           mesh::IncomingPacket packet);

// Takes packets of the listener's types one at a time and handles each before the next. A
// receive error logs one warn line and retries after `receive_retry`. Never returns; watches no
// token.
boost::asio::awaitable<void> packet_listener_task(
    ListenerContext context,
    std::chrono::steady_clock::duration receive_retry = std::chrono::seconds(1));

// Bytes as UTF-8 text with each invalid sequence (its maximal valid prefix) replaced by U+FFFD.
std::string utf8_lossy(ByteView bytes);

}  // namespace vesk::network

#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bounded_queue.h"
#include "core/bytes.h"
#include "core/result.h"
#include "mesh/transport.h"

namespace vesk::testing {

// A MeshTransport for service tests: records what the service sends, lets the test hand in
// packets, inbound links and link data, and fails chosen calls on demand. Packets and links are
// routed by the same filters as the real transport. Thread-safe; share it as a shared_ptr.
class FakeTransport : public mesh::MeshTransport {
public:
    // The calls that can be made to fail.
    enum class Call {
        RegisterDestination,
        Announce,
        SendPacket,
        ReceivePacket,
        OpenLink,
        AcceptLink,
        LinkSend,
        LinkReceive,
        SendResource,
        CloseLink,
        SpawnUdpInterface,
        LinkMdu,
    };

    // One recorded send: the destination hash (packets), link id (link sends) or announce key.
    struct Sent {
        std::string to;
        Bytes data;
        bool failed = false;  // the call returned an error (a failure set by the test)
    };

    explicit FakeTransport(std::string identity_hash = std::string(32, 'a'),
                           std::size_t queue_capacity = 1024);

    // mesh::MeshTransport
    std::string identity_hash() const override;
    boost::asio::awaitable<Result<mesh::RegisteredDestination, mesh::TransportError>>
    register_destination(std::string_view name) override;
    boost::asio::awaitable<Result<void, mesh::TransportError>> announce(std::string_view key,
                                                                        ByteView app_data) override;
    boost::asio::awaitable<Result<void, mesh::TransportError>> send_packet(
        std::string_view destination_hash, ByteView data) override;
    boost::asio::awaitable<Result<mesh::IncomingPacket, mesh::TransportError>> receive_packet(
        mesh::PacketFilter filter = {}) override;
    boost::asio::awaitable<Result<mesh::OpenedLink, mesh::TransportError>> open_link(
        std::string_view destination_hash) override;
    boost::asio::awaitable<Result<mesh::IncomingLink, mesh::TransportError>> accept_link(
        std::optional<std::string> destination_name = std::nullopt) override;
    boost::asio::awaitable<Result<void, mesh::TransportError>> link_send(std::string_view link_id,
                                                                         ByteView data) override;
    boost::asio::awaitable<Result<Bytes, mesh::TransportError>> link_receive(
        std::string_view link_id) override;
    boost::asio::awaitable<Result<void, mesh::TransportError>> send_resource(
        std::string_view link_id, ByteView data) override;
    boost::asio::awaitable<Result<void, mesh::TransportError>> close_link(
        std::string_view link_id) override;
    boost::asio::awaitable<void> register_interface(
        std::shared_ptr<mesh::MeshInterface> interface) override;
    boost::asio::awaitable<void> unregister_interface(
        std::shared_ptr<mesh::MeshInterface> interface) override;
    boost::asio::awaitable<void> inject_packet(std::string_view source, Bytes data) override;
    boost::asio::awaitable<Result<void, mesh::TransportError>> spawn_udp_interface(
        std::string_view bind, std::string_view forward) override;
    boost::asio::awaitable<Result<std::size_t, mesh::TransportError>> link_mdu(
        std::string_view link_id) override;
    // Until hold_delivery: as the base (delivered as soon as sent). After it: waits until the
    // test has let out every byte link_send took on the link; `LinkFailed` once the link ended,
    // `Timeout` after `limit`.
    boost::asio::awaitable<Result<void, mesh::TransportError>> await_link_delivered(
        std::string_view link_id, std::chrono::steady_clock::duration limit) override;
    // Until hold_delivery: nullopt (a transport that cannot tell). After it: what the test let
    // out on the link, at most what link_send took; nullopt once the link ended.
    std::optional<std::uint64_t> link_bytes_sent(std::string_view link_id) const override;
    // As link_bytes_sent, capped by what acknowledge let the next hop take, once it was called
    // for the link.
    std::optional<std::uint64_t> link_bytes_delivered(std::string_view link_id) const override;
    bool any_interface_online() const override { return online_; }
    // Recorded (see announce_deliveries); the fake hears no announces.
    void deliver_announces(std::string_view name,
                           std::vector<std::uint32_t> message_types) override;
    // The hashes register_destination handed out, in either case.
    bool is_own_destination(std::string_view destination_hash) const override;

    // --- Test side: input ---

    // What any_interface_online answers (default true).
    void set_online(bool online) { online_ = online; }

    // Claims message types for a consumer that has not asked yet (as a resource client's first
    // receive_packet would), so packets of those types wait for it.
    void claim_packet_types(std::vector<std::uint32_t> types) { packets_.route(std::move(types)); }
    // Queues a packet for receive_packet (routed by its envelope type). Throws when full.
    void push_packet(mesh::IncomingPacket packet);
    // Queues an inbound link for accept_link (routed by its note) and opens its data channel.
    void push_link(mesh::IncomingLink link);
    // Queues a block for link_receive on `link_id`, opening the channel if needed. Throws when
    // the channel is full.
    void push_link_data(std::string_view link_id, Bytes data);
    // The remote end closed the link: a reader gets the queued blocks, then ChannelClosed.
    void end_link(std::string_view link_id);
    // The transport gave the link up (its reader made no room in time): the link no longer
    // stands (link_send, link_mdu and the delivery calls fail), but every block it had queued
    // stays readable, then ChannelClosed.
    void give_up_link(std::string_view link_id);
    // No further packets or links: receive_packet and accept_link give ChannelClosed.
    void close_queues();
    // The speed given to packets handed in through inject_packet (default 54,000,000 bit/s).
    void set_inject_speed(std::uint64_t bits_per_second);
    // What link_mdu answers for every known link (default 431).
    void set_link_mdu(std::size_t mdu);

    // --- Test side: the node's send queue ---

    // From now on the bytes of every link_send stay in the node's queue until let_out lets them
    // leave (see await_link_delivered and link_bytes_sent).
    void hold_delivery();
    // `bytes` more of the link's queued bytes leave the node.
    void let_out(std::string_view link_id, std::uint64_t bytes);
    // The next hop has acknowledged `bytes` of the link's bytes in all (see
    // link_bytes_delivered).
    void acknowledge(std::string_view link_id, std::uint64_t bytes);
    // While held, link_send on the link waits for room (as for a client that reads slowly);
    // a link that ends meanwhile fails the send.
    void hold_sends(std::string_view link_id, bool held);
    // The data bytes that successful link_send calls took on the link so far.
    std::uint64_t bytes_taken(std::string_view link_id) const;

    // --- Test side: failures ---

    // The n-th call of `call` from now (1 = the next one) returns `error`.
    void fail_nth(Call call, std::size_t n, mesh::TransportError error);
    void fail_next(Call call, mesh::TransportError error) { fail_nth(call, 1, std::move(error)); }
    // Every call of `call` from now returns `error`, until clear_failures.
    void fail_always(Call call, mesh::TransportError error);
    void clear_failures(Call call);
    void fail_nth_link_send(std::size_t n, mesh::TransportError error) {
        fail_nth(Call::LinkSend, n, std::move(error));
    }

    // --- Test side: what happened (copies, in call order; failed calls included) ---

    std::vector<mesh::RegisteredDestination> registrations() const;
    std::vector<Sent> announces() const;
    std::vector<Sent> packet_sends() const;
    std::vector<Sent> link_sends() const;
    std::vector<Sent> resource_sends() const;
    std::vector<mesh::OpenedLink> opened_links() const;
    std::vector<std::string> closed_links() const;  // ids as passed to close_link
    std::vector<std::shared_ptr<mesh::MeshInterface>> interfaces() const;  // not unregistered
    // What deliver_announces was asked for, by destination name (the last call per name).
    std::map<std::string, std::vector<std::uint32_t>> announce_deliveries() const;
    std::size_t calls(Call call) const;  // every call so far, failed ones included
    // Whether `link_id` still has a data channel (opened, pushed or given data, not closed).
    bool has_channel(std::string_view link_id) const;

    // Wait until at least `count` entries of that record exist, polling every millisecond; false
    // when `limit` ran out first. For tests whose service runs in a spawned task.
    boost::asio::awaitable<bool> wait_for_announces(std::size_t count,
                                                    std::chrono::milliseconds limit);
    boost::asio::awaitable<bool> wait_for_packet_sends(std::size_t count,
                                                       std::chrono::milliseconds limit);
    boost::asio::awaitable<bool> wait_for_link_sends(std::size_t count,
                                                     std::chrono::milliseconds limit);
    boost::asio::awaitable<bool> wait_for_closed_links(std::size_t count,
                                                       std::chrono::milliseconds limit);

private:
    using Channel = core::BoundedQueue<Bytes>;
    struct Failure {
        std::size_t countdown = 0;  // calls left before it fires; 0 with `always`
        bool always = false;
        std::optional<mesh::TransportError> error;
    };

    // Counts the call and returns the error it must fail with, if any.
    std::optional<mesh::TransportError> begin_call(Call call);
    std::shared_ptr<Channel> channel(std::string_view link_id, bool create);
    // Whether the link still stands: it has a channel and was not given up.
    bool standing(std::string_view link_id) const;
    boost::asio::awaitable<bool> wait_until(std::size_t count, std::chrono::milliseconds limit,
                                            std::size_t (FakeTransport::*size)() const);
    std::size_t announce_count() const;
    std::size_t packet_send_count() const;
    std::size_t link_send_count() const;
    std::size_t closed_link_count() const;

    const std::string identity_hash_;
    const std::size_t queue_capacity_;
    std::atomic<bool> online_{true};
    mesh::PacketRoutes packets_;
    mesh::LinkRoutes links_;

    mutable std::mutex mutex_;  // guards everything below
    std::map<Call, std::size_t> calls_;
    std::map<Call, std::vector<Failure>> failures_;
    std::map<std::string, std::shared_ptr<Channel>, std::less<>> channels_;
    std::vector<mesh::RegisteredDestination> registrations_;
    std::vector<Sent> announces_;
    std::vector<Sent> packet_sends_;
    std::vector<Sent> link_sends_;
    std::vector<Sent> resource_sends_;
    std::vector<mesh::OpenedLink> opened_links_;
    std::vector<std::string> closed_links_;
    std::vector<std::shared_ptr<mesh::MeshInterface>> interfaces_;
    std::map<std::string, std::vector<std::uint32_t>> announce_deliveries_;
    std::uint64_t inject_speed_ = 54'000'000;
    std::size_t link_mdu_ = 431;
    std::uint64_t next_link_ = 1;
    bool holding_delivery_ = false;
    std::map<std::string, std::uint64_t, std::less<>> taken_;  // link_send bytes, by link
    std::map<std::string, std::uint64_t, std::less<>> let_out_;
    std::map<std::string, std::uint64_t, std::less<>> acknowledged_;
    std::vector<std::string> given_up_;  // links whose channel stays readable after their end
    std::vector<std::string> sends_held_;  // links whose link_send waits
};

}  // namespace vesk::testing

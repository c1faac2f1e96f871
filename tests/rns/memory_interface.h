#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "rns/interface.h"

namespace vesk::rns::testing {

// One end of an in-memory link between two transports. send() queues the packet for the peer
// end; the test decides when it arrives (pump()), so exchanges run step by step on the test's
// thread. Every packet sent is also kept for inspection.
class MemoryInterface : public Interface {
public:
    explicit MemoryInterface(std::string name, std::size_t hw_mtu = 500)
        : name_(std::move(name)), hw_mtu_(hw_mtu) {}

    // Connects two ends both ways.
    static std::pair<std::shared_ptr<MemoryInterface>, std::shared_ptr<MemoryInterface>> pair(
        std::string a = "Memory[a]", std::string b = "Memory[b]") {
        auto first = std::make_shared<MemoryInterface>(std::move(a));
        auto second = std::make_shared<MemoryInterface>(std::move(b));
        first->peer_ = second;
        second->peer_ = first;
        return {first, second};
    }

    std::string name() const override { return name_; }
    std::size_t hw_mtu() const override { return hw_mtu_; }
    std::uint64_t bitrate() const override { return bitrate_.load(); }
    void set_bitrate(std::uint64_t bits_per_second) { bitrate_.store(bits_per_second); }
    bool is_online() const override {
        std::scoped_lock lock(mutex_);
        return online_;
    }

    bool send(Bytes raw) override {
        std::shared_ptr<MemoryInterface> peer;
        {
            std::scoped_lock lock(mutex_);
            if (!online_ || raw.size() > hw_mtu_ || refusing_) return false;
            sent_.push_back(raw);
            peer = peer_.lock();
        }
        if (peer) peer->enqueue(std::move(raw));
        return true;
    }

    void start(const boost::asio::any_io_executor&) override {}
    void stop() override { set_online(false); }

    void set_online(bool online) {
        std::scoped_lock lock(mutex_);
        online_ = online;
    }
    // Online, but every send refused, as a full queue refuses.
    void set_refusing(bool refusing) {
        std::scoped_lock lock(mutex_);
        refusing_ = refusing;
    }

    // Delivers what the peer sent so far, in order; returns how many packets arrived.
    std::size_t deliver_pending() {
        std::size_t delivered = 0;
        for (;;) {
            Bytes raw;
            {
                std::scoped_lock lock(mutex_);
                if (inbox_.empty()) return delivered;
                raw = std::move(inbox_.front());
                inbox_.pop_front();
            }
            deliver(std::move(raw));
            ++delivered;
        }
    }

    // Hands raw bytes to the transport as if heard from the wire.
    void inject(Bytes raw) { deliver(std::move(raw)); }
    void detach() { announce_detached(); }

    // The peer's address this end reports, as a connection to one peer would.
    void set_remote_address(std::string address) {
        std::scoped_lock lock(mutex_);
        remote_address_ = std::move(address);
    }
    std::string remote_address() const override {
        std::scoped_lock lock(mutex_);
        return remote_address_;
    }
    // What is sent here waits unread behind a consumer without room, as a held reader's does:
    // the test then leaves this end's inbox undelivered.
    bool is_reading_held() const override { return reading_held_.load(); }
    void set_reading_held(bool held) { reading_held_.store(held); }
    // How often the transport took a packet heard here.
    void heard_packet() override { heard_.fetch_add(1); }
    std::size_t heard() const { return heard_.load(); }

    std::vector<Bytes> sent() const {
        std::scoped_lock lock(mutex_);
        return sent_;
    }
    void clear_sent() {
        std::scoped_lock lock(mutex_);
        sent_.clear();
    }

private:
    void enqueue(Bytes raw) {
        std::scoped_lock lock(mutex_);
        inbox_.push_back(std::move(raw));
    }

    std::string name_;
    std::size_t hw_mtu_;
    mutable std::mutex mutex_;
    bool online_ = true;
    bool refusing_ = false;
    std::atomic<bool> reading_held_{false};
    std::weak_ptr<MemoryInterface> peer_;
    std::deque<Bytes> inbox_;
    std::vector<Bytes> sent_;
    std::string remote_address_;
    std::atomic<std::size_t> heard_{0};
    std::atomic<std::uint64_t> bitrate_{10'000'000};
};

// Runs deliveries on all ends until nothing is in flight (bounded, so a loop of echoes fails
// the test instead of hanging it).
template <typename... Ends>
std::size_t pump(Ends&... ends) {
    std::size_t total = 0;
    for (int round = 0; round < 100; ++round) {
        std::size_t moved = (ends->deliver_pending() + ...);
        if (moved == 0) return total;
        total += moved;
    }
    return total;
}

}  // namespace vesk::rns::testing

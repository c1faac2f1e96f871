#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "support/net_namespace.h"
#include "sys/unique_fd.h"

namespace vesk::testing {

// How a delayed path treats the packets it carries; each direction alike.
struct PathOptions {
    std::chrono::microseconds delay{0};  // one way
    double loss = 0;                     // the chance that a packet is lost, 0 to 1
    double rate = 0;                     // bytes per second; 0: as fast as the forwarder goes
    std::size_t queue_packets = 8192;    // held at once, queued or on the way; more is dropped
    int mtu = 1500;
    std::uint32_t seed = 1;  // of the losses, so a run can be repeated
};

// What a path did to the packets given to it, both directions together.
struct PathCounts {
    std::uint64_t forwarded = 0;
    std::uint64_t lost = 0;        // by the chance of loss
    std::uint64_t overflowed = 0;  // dropped for a full queue, or refused by the other end
};

// A path with a round trip between two network namespaces, which loopback cannot give: a TUN
// device in each, on one private /24, and two forwarding threads of the caller's process that
// carry each packet to the other device once its delay has passed (and, with a rate, once the
// packets before it have had their time on the path). Both namespaces must outlive the path.
// Threads: set_delay() and counts() may be called from any; the forwarders hold no namespace.
class DelayedPath {
public:
    // Null when a TUN device cannot be made (no /dev/net/tun, no CAP_NET_ADMIN).
    static std::unique_ptr<DelayedPath> create(const NetNamespace& a, const NetNamespace& b,
                                               const PathOptions& options);
    ~DelayedPath();
    DelayedPath(const DelayedPath&) = delete;
    DelayedPath& operator=(const DelayedPath&) = delete;

    // The address of each end's device.
    static std::string address_a() { return "10.77.0.1"; }
    static std::string address_b() { return "10.77.0.2"; }

    // Packets read from now on wait `delay` (one way); none overtakes another.
    void set_delay(std::chrono::microseconds delay);
    PathCounts counts() const;
    // Ends the forwarders; the devices stay until the object goes. Idempotent.
    void stop();

private:
    class Direction;

    DelayedPath() = default;

    sys::UniqueFd device_a_;
    sys::UniqueFd device_b_;
    std::unique_ptr<Direction> a_to_b_;
    std::unique_ptr<Direction> b_to_a_;
};

// What a reader got through a TCP relay: bytes with the content sent, bytes in all, how long
// its own connect took, and the time from the writer's first byte to the reader's last.
struct RelayedTransfer {
    std::size_t intact = 0;
    std::size_t received = 0;
    double connect_seconds = 0;
    double seconds = 0;
    double bytes_per_second() const {
        return seconds > 0 ? static_cast<double>(received) / seconds : 0;
    }
};

// A plain TCP relay in `relay` on `relay_address` (sockets as the system sizes them) between a
// writer and a reader in `ends`: the writer sends `bytes`, the reader counts what it read.
// Throws std::runtime_error when a socket cannot be made or connected.
RelayedTransfer relay_transfer(const NetNamespace& relay, const std::string& relay_address,
                               const NetNamespace& ends, std::size_t bytes);

}  // namespace vesk::testing

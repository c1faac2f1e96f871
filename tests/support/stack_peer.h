#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "rns/link.h"
#include "rns/tcp_interface.h"
#include "rns/transport.h"
#include "support/net_namespace.h"

namespace vesk::testing {

// One end on the Reticulum stack, for benchmarks and tests that drive a hub from outside: its
// own transport, link layer, I/O thread and one TCP interface. Given a namespace, the I/O
// thread lives there, so the interface's sockets do too; the thread ends with the object.
// Not thread-safe apart from what the transport and link layer allow.
class StackPeer {
public:
    // Throws std::runtime_error when the I/O thread cannot enter `ns`.
    explicit StackPeer(const NetNamespace* ns = nullptr);
    ~StackPeer();
    StackPeer(const StackPeer&) = delete;
    StackPeer& operator=(const StackPeer&) = delete;

    // Exactly one of these, once.
    void connect_to(const std::string& host, std::uint16_t port);
    void listen_on(const std::string& ip, std::uint16_t port);
    bool online() const;

    rns::Transport& transport() { return transport_; }
    rns::LinkLayer& links() { return *links_; }

private:
    void attach(std::shared_ptr<rns::Interface> interface);

    boost::asio::io_context io_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    rns::Transport transport_;
    std::shared_ptr<rns::LinkLayer> links_;
    std::shared_ptr<rns::Interface> interface_;
    std::shared_ptr<rns::TcpClientInterface> client_;
    std::shared_ptr<rns::TcpServerInterface> server_;
    std::thread thread_;
};

// Polls `condition` every millisecond until it holds (true) or `deadline` passes.
bool wait_until(std::chrono::steady_clock::time_point deadline,
                const std::function<bool()>& condition);

// Waits until `delivered()` reaches `sent`, or until it has not grown for `quiet`: the end of a
// run's delivery, however much of it was lost.
void wait_delivered(const std::function<std::uint64_t()>& delivered, std::uint64_t sent,
                    std::chrono::steady_clock::duration quiet);

// Sends `data` as fast as the link's interface takes it: a full queue is waited out in steps of
// `pause`, up to 2 s. False when the link refuses it or the queue stays full.
bool send_waiting(const rns::Link& link, rns::ByteView data,
                  std::chrono::steady_clock::duration pause);

// What a sink read of a flow of numbered link packets from a source.
struct LinkFlow {
    std::uint64_t sent = 0;
    std::uint64_t received = 0;  // distinct packets the sink read
    std::uint64_t bytes = 0;     // their payload
    double seconds = 0;          // from the first send to the last packet read
    double bytes_per_second() const {
        return seconds > 0 ? static_cast<double>(bytes) / seconds : 0;
    }
};

// Links `source` to a new destination of `sink` (through whatever joins them, once the sink's
// announce reached the source), sends `packets` link packets of `size` bytes (at least 5) as
// fast as the source's interface takes them, and waits until the sink has read them all or
// has read nothing more for `quiet`. Throws std::runtime_error when no path or link comes up.
LinkFlow link_flow(StackPeer& source, StackPeer& sink, std::size_t packets, std::size_t size,
                   std::chrono::steady_clock::duration quiet = std::chrono::seconds(10));

}  // namespace vesk::testing

/*
 * Plays a mesh transport in memory: it records what the code under test sends, hands it packets,
 * links and link data that a test pushes in, and fails calls on request. Most transport calls
 * first pass begin_call(), which counts them and picks a planned error, and then write their
 * record. Incoming items go through routed queues, and link data through one channel per link id.
 * A single mutex guards the records and settings; the helpers lock it themselves, so they are
 * called without it, and it is released before a coroutine waits.
 */
#include "support/fake_transport.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "core/runtime.h"

namespace vesk::testing {

namespace asio = boost::asio;
using mesh::TransportError;

namespace {

// A stable, distinct hash text per name, so tests can predict nothing but equality.
std::string fake_hash(std::string_view name) {
    // Two 64-bit mixes run over the same bytes from different starting values. Printed as 16
    // zero-padded hex digits each, they give 32 characters that depend on the name alone.
    std::uint64_t a = 0xcbf29ce484222325ULL;
    std::uint64_t b = 0x84222325cbf29ce4ULL;
    for (unsigned char c : name) {
        a = (a ^ c) * 0x100000001b3ULL;
        b = (b ^ c) * 0x100000001b3ULL ^ 0x5bd1e995ULL;
    }
    return fmt::format("{:016x}{:016x}", a, b);
}

}  // namespace

// One capacity serves for the packet queues, the link queues and the channel of each link.
FakeTransport::FakeTransport(std::string identity_hash, std::size_t queue_capacity)
    : identity_hash_(std::move(identity_hash)),
      queue_capacity_(queue_capacity),
      packets_(queue_capacity),
      links_(queue_capacity) {}

// Counts the call and returns the error planned for it, if one is due. All countdowns for `call`
// move on, even when an earlier entry has already supplied the error; if two end on the same call,
// the first added wins and both are spent. With fail_nth() for 1 and 3, the first call fails, the
// second passes and the third fails. Takes `mutex_`, so callers lock only afterwards.
std::optional<TransportError> FakeTransport::begin_call(Call call) {
    std::scoped_lock lock(mutex_);
    ++calls_[call];
    auto found = failures_.find(call);
    if (found == failures_.end()) return std::nullopt;
    std::optional<TransportError> error;
    for (auto& failure : found->second) {
        if (failure.always) {
            if (!error) error = failure.error;
            continue;
        }
        if (failure.countdown > 0 && --failure.countdown == 0 && !error) error = failure.error;
    }
    std::erase_if(found->second, [](const Failure& f) { return !f.always && f.countdown == 0; });
    return error;
}

// Finds a link's channel, or makes it if `create` is set; otherwise null for an unknown id. The
// shared pointer keeps the channel alive for a waiting receiver after the link has left the map.
std::shared_ptr<FakeTransport::Channel> FakeTransport::channel(std::string_view link_id,
                                                               bool create) {
    std::scoped_lock lock(mutex_);
    auto found = channels_.find(link_id);
    if (found != channels_.end()) return found->second;
    if (!create) return nullptr;
    auto made = std::make_shared<Channel>(queue_capacity_);
    channels_.emplace(std::string(link_id), made);
    return made;
}

// A link given up keeps its channel in the map, so being in the map is not enough to stand.
bool FakeTransport::standing(std::string_view link_id) const {
    std::scoped_lock lock(mutex_);
    if (std::find(given_up_.begin(), given_up_.end(), link_id) != given_up_.end()) return false;
    return channels_.find(link_id) != channels_.end();
}

std::string FakeTransport::identity_hash() const { return identity_hash_; }

asio::awaitable<Result<mesh::RegisteredDestination, TransportError>>
FakeTransport::register_destination(std::string_view name) {
    if (auto error = begin_call(Call::RegisterDestination)) co_return unexpected(*error);
    mesh::RegisteredDestination registered{std::string(name), fake_hash(name)};
    std::scoped_lock lock(mutex_);
    registrations_.push_back(registered);
    co_return registered;
}

asio::awaitable<Result<void, TransportError>> FakeTransport::announce(std::string_view key,
                                                                      ByteView app_data) {
    auto error = begin_call(Call::Announce);
    std::scoped_lock lock(mutex_);
    bool known = false;
    for (const auto& r : registrations_) known = known || r.key == key;
    // A planned error goes before the check for an unknown key. The attempt is then recorded as
    // failed, while an announce refused for its key leaves no record.
    if (!error && !known) {
        co_return unexpected(
            TransportError::other(fmt::format("Destination '{}' not registered", key)));
    }
    announces_.push_back(
        {std::string(key), Bytes(app_data.begin(), app_data.end()), error.has_value()});
    if (error) co_return unexpected(*error);
    co_return Result<void, TransportError>{};
}

asio::awaitable<Result<void, TransportError>> FakeTransport::send_packet(
    std::string_view destination_hash, ByteView data) {
    auto error = begin_call(Call::SendPacket);
    // A malformed hash is refused even when a planned error is due. That error has been used up by
    // begin_call(), and nothing is recorded.
    if (!mesh::parse_hash_text(destination_hash)) {
        co_return unexpected(
            TransportError::other(fmt::format("Invalid hash: {}", destination_hash)));
    }
    std::scoped_lock lock(mutex_);
    packet_sends_.push_back(
        {std::string(destination_hash), Bytes(data.begin(), data.end()), error.has_value()});
    if (error) co_return unexpected(*error);
    co_return Result<void, TransportError>{};
}

asio::awaitable<Result<mesh::IncomingPacket, TransportError>> FakeTransport::receive_packet(
    mesh::PacketFilter filter) {
    if (auto error = begin_call(Call::ReceivePacket)) co_return unexpected(*error);
    auto queue = packets_.route(std::move(filter.message_types));
    // No lock is held while waiting. An empty result means that the queue was closed, as
    // close_queues() does.
    auto packet = co_await queue->receive();
    if (!packet) co_return unexpected(TransportError::channel_closed());
    co_return std::move(*packet);
}

asio::awaitable<Result<mesh::OpenedLink, TransportError>> FakeTransport::open_link(
    std::string_view destination_hash) {
    auto error = begin_call(Call::OpenLink);
    if (!mesh::parse_hash_text(destination_hash)) {
        co_return unexpected(
            TransportError::other(fmt::format("Invalid hash: {}", destination_hash)));
    }
    if (error) co_return unexpected(*error);
    std::string link_id;
    {
        std::scoped_lock lock(mutex_);
        // Link ids are a running number as 32 hex digits: 26 becomes thirty zeros and 1a. The
        // block ends the lock here because channel() takes it again.
        link_id = fmt::format("{:032x}", next_link_++);
    }
    channel(link_id, true);
    mesh::OpenedLink opened{link_id, std::string(destination_hash)};
    std::scoped_lock lock(mutex_);
    opened_links_.push_back(opened);
    co_return opened;
}

asio::awaitable<Result<mesh::IncomingLink, TransportError>> FakeTransport::accept_link(
    std::optional<std::string> destination_name) {
    if (auto error = begin_call(Call::AcceptLink)) co_return unexpected(*error);
    // Without a name the list passed on is empty. Names are matched against the `note` by which
    // push_link() chooses its queue.
    std::vector<std::string> names;
    if (destination_name) names.push_back(std::move(*destination_name));
    auto queue = links_.route(std::move(names));
    auto link = co_await queue->receive();
    if (!link) co_return unexpected(TransportError::channel_closed());
    co_return std::move(*link);
}

// Waits while hold_sends() holds the link. A link already removed is "not tracked"; one given up,
// or removed during the wait, ends in "LinkClosed", and neither leaves a record. `data` is copied
// only after the wait, so the caller must keep its bytes alive until the call completes.
asio::awaitable<Result<void, TransportError>> FakeTransport::link_send(std::string_view link_id,
                                                                       ByteView data) {
    auto error = begin_call(Call::LinkSend);
    if (!channel(link_id, false)) {
        co_return unexpected(
            TransportError::link_failed(fmt::format("Link {} not tracked", link_id)));
    }
    for (;;) {
        if (!standing(link_id)) {
            co_return unexpected(TransportError::other("data_packet failed: LinkClosed"));
        }
        {
            std::scoped_lock lock(mutex_);
            if (std::find(sends_held_.begin(), sends_held_.end(), link_id) == sends_held_.end()) {
                break;
            }
        }
        co_await core::sleep_for(std::chrono::milliseconds(1));
    }
    std::scoped_lock lock(mutex_);
    link_sends_.push_back(
        {std::string(link_id), Bytes(data.begin(), data.end()), error.has_value()});
    if (error) co_return unexpected(*error);
    // Reached only by a send that succeeded, so failed ones do not add to what
    // await_link_delivered() waits for.
    taken_[std::string(link_id)] += data.size();
    co_return Result<void, TransportError>{};
}

asio::awaitable<Result<Bytes, TransportError>> FakeTransport::link_receive(
    std::string_view link_id) {
    if (auto error = begin_call(Call::LinkReceive)) co_return unexpected(*error);
    auto found = channel(link_id, false);
    if (!found) {
        co_return unexpected(TransportError::link_failed(
            fmt::format("link_receive: no channel for link {}", link_id)));
    }
    auto block = co_await found->receive();
    if (!block) co_return unexpected(TransportError::channel_closed());
    co_return std::move(*block);
}

// The link id is not checked: a resource for an unknown link is recorded and succeeds.
asio::awaitable<Result<void, TransportError>> FakeTransport::send_resource(std::string_view link_id,
                                                                           ByteView data) {
    auto error = begin_call(Call::SendResource);
    std::scoped_lock lock(mutex_);
    resource_sends_.push_back(
        {std::string(link_id), Bytes(data.begin(), data.end()), error.has_value()});
    if (error) co_return unexpected(*error);
    co_return Result<void, TransportError>{};
}

asio::awaitable<Result<void, TransportError>> FakeTransport::close_link(std::string_view link_id) {
    auto error = begin_call(Call::CloseLink);
    std::shared_ptr<Channel> closing;
    {
        std::scoped_lock lock(mutex_);
        // Recorded before the outcome is known, so failed closes and unknown ids count too. A
        // planned error leaves the link standing.
        closed_links_.emplace_back(link_id);
        if (error) co_return unexpected(*error);
        auto found = channels_.find(link_id);
        if (found != channels_.end()) {
            closing = found->second;
            channels_.erase(found);
        }
    }
    // Closed after the lock is released, so that whatever this wakes can take `mutex_` itself.
    if (closing) closing->close();
    co_return Result<void, TransportError>{};
}

asio::awaitable<void> FakeTransport::register_interface(
    std::shared_ptr<mesh::MeshInterface> interface) {
    std::scoped_lock lock(mutex_);
    interfaces_.push_back(std::move(interface));
    co_return;
}

asio::awaitable<void> FakeTransport::unregister_interface(
    std::shared_ptr<mesh::MeshInterface> interface) {
    std::scoped_lock lock(mutex_);
    std::erase(interfaces_, interface);
    co_return;
}

// Waits for room in a full queue, where push_packet() throws. The message type, which picks the
// queue, must be read before `data` is moved into the packet.
asio::awaitable<void> FakeTransport::inject_packet(std::string_view source, Bytes data) {
    std::uint64_t speed = 0;
    {
        std::scoped_lock lock(mutex_);
        speed = inject_speed_;
    }
    auto queue = packets_.queue_for(mesh::envelope_message_type(data));
    mesh::IncomingPacket packet{std::move(data), std::string(source), speed};
    co_await queue->send(std::move(packet));
}

asio::awaitable<Result<void, TransportError>> FakeTransport::spawn_udp_interface(std::string_view,
                                                                                 std::string_view) {
    if (auto error = begin_call(Call::SpawnUdpInterface)) co_return unexpected(*error);
    co_return Result<void, TransportError>{};
}

// One value serves for all links, but the link must stand.
asio::awaitable<Result<std::size_t, TransportError>> FakeTransport::link_mdu(
    std::string_view link_id) {
    if (auto error = begin_call(Call::LinkMdu)) co_return unexpected(*error);
    if (!standing(link_id)) {
        co_return unexpected(
            TransportError::link_failed(fmt::format("Link {} not tracked", link_id)));
    }
    std::scoped_lock lock(mutex_);
    co_return link_mdu_;
}

// Without hold_delivery() the base class answers. Otherwise this polls until the bytes let out
// reach the bytes taken: after sends of 1000 and 500, let_out() of 1000 keeps it waiting and 500
// more ends it. What is owed is read anew each round, so sends made meanwhile are waited for too.
// The deadline is checked last, so a limit of 0 still succeeds when nothing is owed.
asio::awaitable<Result<void, TransportError>> FakeTransport::await_link_delivered(
    std::string_view link_id, std::chrono::steady_clock::duration limit) {
    bool holding = false;
    {
        std::scoped_lock lock(mutex_);
        holding = holding_delivery_;
    }
    if (!holding) {
        auto delivered = co_await MeshTransport::await_link_delivered(link_id, limit);
        co_return delivered;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (!standing(link_id)) co_return unexpected(TransportError::link_failed("link closed"));
        {
            std::scoped_lock lock(mutex_);
            auto taken = taken_.find(link_id);
            auto out = let_out_.find(link_id);
            const std::uint64_t owed = taken == taken_.end() ? 0 : taken->second;
            if ((out == let_out_.end() ? 0 : out->second) >= owed) {
                co_return Result<void, TransportError>{};
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            co_return unexpected(TransportError::timeout());
        }
        co_await core::sleep_for(std::chrono::milliseconds(1));
    }
}

// Empty unless delivery is held and the link stands. The smaller figure counts, so a test may let
// out bytes ahead of the sends: 2000 let out with 1500 taken gives 1500.
std::optional<std::uint64_t> FakeTransport::link_bytes_sent(std::string_view link_id) const {
    if (!standing(link_id)) return std::nullopt;
    std::scoped_lock lock(mutex_);
    if (!holding_delivery_) return std::nullopt;
    auto taken = taken_.find(link_id);
    auto out = let_out_.find(link_id);
    return std::min(taken == taken_.end() ? 0 : taken->second,
                    out == let_out_.end() ? 0 : out->second);
}

std::optional<std::uint64_t> FakeTransport::link_bytes_delivered(std::string_view link_id) const {
    // Called before the lock, which it takes itself. Until acknowledge() is used for the link, all
    // that was sent counts as delivered. With 1500 sent, an acknowledged 1000 gives 1000 and an
    // acknowledged 5000 gives 1500.
    auto sent = link_bytes_sent(link_id);
    std::scoped_lock lock(mutex_);
    auto acknowledged = acknowledged_.find(link_id);
    if (!sent || acknowledged == acknowledged_.end()) return sent;
    return std::min(*sent, acknowledged->second);
}

// Sets the total for the link, replacing the one before, whereas let_out() adds to its total.
void FakeTransport::acknowledge(std::string_view link_id, std::uint64_t bytes) {
    std::scoped_lock lock(mutex_);
    acknowledged_[std::string(link_id)] = bytes;
}

void FakeTransport::hold_delivery() {
    std::scoped_lock lock(mutex_);
    holding_delivery_ = true;
}

void FakeTransport::let_out(std::string_view link_id, std::uint64_t bytes) {
    std::scoped_lock lock(mutex_);
    auto [entry, inserted] = let_out_.try_emplace(std::string(link_id), 0);
    (void)inserted;
    entry->second += bytes;
}

std::uint64_t FakeTransport::bytes_taken(std::string_view link_id) const {
    std::scoped_lock lock(mutex_);
    auto found = taken_.find(link_id);
    return found == taken_.end() ? 0 : found->second;
}

// A second call for the same name replaces its list.
void FakeTransport::deliver_announces(std::string_view name,
                                      std::vector<std::uint32_t> message_types) {
    std::scoped_lock lock(mutex_);
    announce_deliveries_.insert_or_assign(std::string(name), std::move(message_types));
}

// Compares parsed hashes rather than their text; text that does not parse belongs to no
// destination.
bool FakeTransport::is_own_destination(std::string_view destination_hash) const {
    auto hash = mesh::parse_hash_text(destination_hash);
    if (!hash) return false;
    std::scoped_lock lock(mutex_);
    for (const auto& r : registrations_) {
        if (mesh::parse_hash_text(r.hash) == hash) return true;
    }
    return false;
}

std::map<std::string, std::vector<std::uint32_t>> FakeTransport::announce_deliveries() const {
    std::scoped_lock lock(mutex_);
    return announce_deliveries_;
}

void FakeTransport::push_packet(mesh::IncomingPacket packet) {
    auto queue = packets_.queue_for(mesh::envelope_message_type(packet.data));
    if (queue->try_send(std::move(packet)) != core::TrySend::Sent) {
        throw std::logic_error("FakeTransport: packet queue full or closed");
    }
}

void FakeTransport::push_link(mesh::IncomingLink link) {
    // The channel is made first, so the link can already carry data when accept_link() returns it.
    channel(link.link_id, true);
    auto queue = links_.queue_for(link.note);
    if (queue->try_send(std::move(link)) != core::TrySend::Sent) {
        throw std::logic_error("FakeTransport: link queue full or closed");
    }
}

// Makes the channel if the id is unknown, so data can be queued before the link is announced.
// Throwing keeps a full queue from losing test data silently.
void FakeTransport::push_link_data(std::string_view link_id, Bytes data) {
    if (channel(link_id, true)->try_send(std::move(data)) != core::TrySend::Sent) {
        throw std::logic_error("FakeTransport: link channel full or closed");
    }
}

// Ends the link from the far side: unlike close_link() it adds no record and uses no planned
// error. An unknown id is ignored.
void FakeTransport::end_link(std::string_view link_id) {
    std::shared_ptr<Channel> ending;
    {
        std::scoped_lock lock(mutex_);
        auto found = channels_.find(link_id);
        if (found == channels_.end()) return;
        ending = found->second;
        channels_.erase(found);
    }
    ending->close();
}

// The channel is closed but stays in the map, so has_channel() still holds while link_send() and
// link_mdu() refuse the link.
void FakeTransport::give_up_link(std::string_view link_id) {
    std::shared_ptr<Channel> ending;
    {
        std::scoped_lock lock(mutex_);
        auto found = channels_.find(link_id);
        if (found == channels_.end()) return;
        ending = found->second;
        given_up_.emplace_back(link_id);
    }
    ending->close();
}

// Ends waits in receive_packet() and accept_link(); the channels of single links are left open.
void FakeTransport::close_queues() {
    packets_.close();
    links_.close();
}

void FakeTransport::set_inject_speed(std::uint64_t bits_per_second) {
    std::scoped_lock lock(mutex_);
    inject_speed_ = bits_per_second;
}

void FakeTransport::set_link_mdu(std::size_t mdu) {
    std::scoped_lock lock(mutex_);
    link_mdu_ = mdu;
}

// Counts from this call on, not from the first call ever made: after two sends, `n` of 1 fails the
// third. Zero is refused because begin_call() treats a countdown of 0 as spent and would drop the
// entry unused.
void FakeTransport::fail_nth(Call call, std::size_t n, TransportError error) {
    if (n == 0) throw std::logic_error("FakeTransport::fail_nth counts from 1");
    std::scoped_lock lock(mutex_);
    failures_[call].push_back({n, false, std::move(error)});
}

void FakeTransport::fail_always(Call call, TransportError error) {
    std::scoped_lock lock(mutex_);
    failures_[call].push_back({0, true, std::move(error)});
}

// Drops planned and standing errors alike; the count of calls is kept.
void FakeTransport::clear_failures(Call call) {
    std::scoped_lock lock(mutex_);
    failures_.erase(call);
}

// This and the other lists are returned as copies made under the lock, so a test can inspect one
// while calls go on.
std::vector<mesh::RegisteredDestination> FakeTransport::registrations() const {
    std::scoped_lock lock(mutex_);
    return registrations_;
}
std::vector<FakeTransport::Sent> FakeTransport::announces() const {
    std::scoped_lock lock(mutex_);
    return announces_;
}
std::vector<FakeTransport::Sent> FakeTransport::packet_sends() const {
    std::scoped_lock lock(mutex_);
    return packet_sends_;
}
// Erasing first keeps at most one entry per link, so one release undoes repeated holds. A waiting
// link_send() notices at its next poll.
void FakeTransport::hold_sends(std::string_view link_id, bool held) {
    std::scoped_lock lock(mutex_);
    std::erase(sends_held_, link_id);
    if (held) sends_held_.emplace_back(link_id);
}

std::vector<FakeTransport::Sent> FakeTransport::link_sends() const {
    std::scoped_lock lock(mutex_);
    return link_sends_;
}
std::vector<FakeTransport::Sent> FakeTransport::resource_sends() const {
    std::scoped_lock lock(mutex_);
    return resource_sends_;
}
std::vector<mesh::OpenedLink> FakeTransport::opened_links() const {
    std::scoped_lock lock(mutex_);
    return opened_links_;
}
std::vector<std::string> FakeTransport::closed_links() const {
    std::scoped_lock lock(mutex_);
    return closed_links_;
}
std::vector<std::shared_ptr<mesh::MeshInterface>> FakeTransport::interfaces() const {
    std::scoped_lock lock(mutex_);
    return interfaces_;
}
// Counted when a call begins, so failed calls and receives still waiting are included.
std::size_t FakeTransport::calls(Call call) const {
    std::scoped_lock lock(mutex_);
    auto found = calls_.find(call);
    return found == calls_.end() ? 0 : found->second;
}
bool FakeTransport::has_channel(std::string_view link_id) const {
    std::scoped_lock lock(mutex_);
    return channels_.find(link_id) != channels_.end();
}

// The count getters share one signature so that wait_until() can take any of them, and they spare
// it copying a whole list at each poll.
std::size_t FakeTransport::announce_count() const {
    std::scoped_lock lock(mutex_);
    return announces_.size();
}
std::size_t FakeTransport::packet_send_count() const {
    std::scoped_lock lock(mutex_);
    return packet_sends_.size();
}
std::size_t FakeTransport::link_send_count() const {
    std::scoped_lock lock(mutex_);
    return link_sends_.size();
}
std::size_t FakeTransport::closed_link_count() const {
    std::scoped_lock lock(mutex_);
    return closed_links_.size();
}

// `count` is a total since construction, not a number of new entries, so it holds at once if
// already reached. `size` takes and releases the lock itself, which leaves it free during the
// sleep. The condition is tested before the deadline.
asio::awaitable<bool> FakeTransport::wait_until(std::size_t count, std::chrono::milliseconds limit,
                                                std::size_t (FakeTransport::*size)() const) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while ((this->*size)() < count) {
        if (std::chrono::steady_clock::now() >= deadline) co_return false;
        co_await core::sleep_for(std::chrono::milliseconds(1));
    }
    co_return true;
}

// Hands on the coroutine of wait_until() without one of its own; its limit starts to run when the
// caller awaits it. Announces that failed by plan are counted too.
asio::awaitable<bool> FakeTransport::wait_for_announces(std::size_t count,
                                                        std::chrono::milliseconds limit) {
    return wait_until(count, limit, &FakeTransport::announce_count);
}
asio::awaitable<bool> FakeTransport::wait_for_packet_sends(std::size_t count,
                                                           std::chrono::milliseconds limit) {
    return wait_until(count, limit, &FakeTransport::packet_send_count);
}
asio::awaitable<bool> FakeTransport::wait_for_link_sends(std::size_t count,
                                                         std::chrono::milliseconds limit) {
    return wait_until(count, limit, &FakeTransport::link_send_count);
}
asio::awaitable<bool> FakeTransport::wait_for_closed_links(std::size_t count,
                                                           std::chrono::milliseconds limit) {
    return wait_until(count, limit, &FakeTransport::closed_link_count);
}

}  // namespace vesk::testing

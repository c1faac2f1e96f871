/*
 * Joins the node to a Reticulum stack: it loads the identity, starts the stack with its link
 * layer, optional router and TCP interfaces, and sorts what arrives into queues that callers read.
 * Data and announces pass from stack handlers through a broadcast to a receiver task, which picks
 * a packet route by message type. Link events go directly through the link event router into one
 * channel per link. Operations that change the stack take turns on an asynchronous lock, while
 * tables use short mutexes that are not held across a wait. The background tasks start last in
 * construction, because they need the link layer in place.
 */
#include "mesh/reticulum_transport.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

#include "core/config.h"
#include "core/fatal.h"
#include "core/log.h"
#include "core/rate_limited_log.h"
#include "core/runtime.h"
#include "core/utf8.h"
#include "mesh/resource_transfer.h"
#include "rns/crypto.h"
#include "rns/destination.h"
#include "rns/link.h"
#include "rns/routing.h"
#include "rns/tcp_interface.h"
#include "rns/udp_interface.h"

namespace vesk::mesh {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

const core::Logger logger{"mesh::reticulum_transport"};

constexpr std::string_view identity_file_read_failed = "Failed to read identity file";
constexpr std::string_view identity_parse_failed = "Failed to parse identity";
constexpr std::string_view identity_persist_failed = "Failed to persist identity";

// --- Identity file ---

// Unicode White_Space.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Walks forward by whole code points, because a byte search could split a multi-byte space. For
// two spaces, "ab" and a newline, begin is 2 and end is 4, which gives "ab". Text of nothing but
// white space gives an empty view. The text must be valid UTF-8, since the decoder's verdict is
// ignored.
std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = 0;  // one past the last code point that is not white space
    std::size_t i = 0;
    bool seen = false;
    while (i < text.size()) {
        const auto [code, length, valid] = core::decode_utf8(text, i);
        (void)valid;  // the caller has validated the text
        if (!is_white_space(code)) {
            if (!seen) begin = i;
            seen = true;
            end = i + length;
        }
        i += length;
    }
    return seen ? text.substr(begin, end - begin) : std::string_view{};
}

std::string errno_text(int error) { return std::system_category().message(error); }

// Whole file; nullopt with errno ENOENT when it does not exist.
Result<std::optional<std::string>, std::string> read_file_if_present(
    const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        // A missing file is a success with an empty optional, which read_or_create_identity()
        // takes as leave to create one. Any other failure to open must stay an error, or an
        // unreadable identity would be taken for an absent one.
        if (error == ENOENT) return std::optional<std::string>{};
        return unexpected(errno_text(error));
    }
    std::string content;
    std::array<char, 4096> buffer{};
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            // A signal interrupted the read before any data came; nothing is lost by asking again.
            if (errno == EINTR) continue;
            // Saved before close(), which may set errno itself.
            const int error = errno;
            ::close(fd);
            return unexpected(errno_text(error));
        }
        if (n == 0) break;
        content.append(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return std::optional<std::string>(std::move(content));
}

// write() may take only part of the text: if 100 of 128 bytes go out, the loop continues with the
// last 28. On failure errno is left as write() set it, and persist_identity() reads it directly
// after.
bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Moves `from` to `to` unless `to` exists (a dangling symlink included).
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    // The kernel tests and renames in one step, so two processes creating the same file cannot
    // overwrite each other. Only EINVAL and ENOSYS, which say the flag or the call is not
    // supported, lead to the fallback; any other error, EEXIST included, is the result.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without RENAME_NOREPLACE: a hard link refuses an existing name too.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    // The file is already in place under its final name, so a temporary name that could not be
    // removed does not count as a failure.
    return 0;
}

// Writes the identity text as a new file: temporary name, 0600, synced, renamed into place.
Result<void, std::string> persist_identity(const std::filesystem::path& path,
                                           std::string_view text) {
    // A random suffix keeps two processes from sharing a temporary file, and lets a new attempt
    // pass a leftover from a run that was cut short.
    const auto suffix = rns::to_hex(rns::view(rns::crypto::random_array<8>()));
    std::filesystem::path temporary = path;
    temporary += ".tmp-" + suffix;
    // O_EXCL refuses a name that exists, so the identity is never written into a file, or through
    // a link, that was there before. The temporary file lies beside the target because a rename
    // works only within one file system.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                          S_IRUSR | S_IWUSR);
    if (fd < 0) return unexpected(errno_text(errno));
    int error = 0;
    // fchmod: the mode must not depend on the process umask being sane.
    if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0 || !write_all(fd, text) || ::fsync(fd) != 0) {
        // The chain above stops at its first failing step, so errno belongs to that step.
        error = errno;
    }
    // close() can still report a write error. It is kept only if nothing failed earlier, so that
    // the first cause is the one shown.
    if (::close(fd) != 0 && error == 0) error = errno;
    // Renamed only once the content is synced and closed; a crash before this leaves no
    // half-written identity under the final name.
    if (error == 0) error = rename_no_replace(temporary, path);
    if (error != 0) {
        ::unlink(temporary.c_str());
        return unexpected(errno_text(error));
    }
    // The rename is durable only once the directory entry is on disk.
    const auto directory = path.has_parent_path() ? path.parent_path() : ".";
    // Best effort: the file is complete and in place by now, so a directory that cannot be opened
    // or synced does not turn the result into an error.
    const int dir_fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
        ::fsync(dir_fd);
        ::close(dir_fd);
    }
    return {};
}

// --- Destination names ---

struct StackName {
    std::string application;
    std::vector<std::string> aspects;
};

// "app.aspect" is application and aspect; any other name is the application with the aspect
// "default". The stack refuses dots inside an application name, but its name hash is over
// the dotted full name, so "vesk.node.state" goes in as "vesk" with the aspects "node",
// "state" and "default": the same full name "vesk.node.state.default", the same hash.
StackName stack_name(std::string_view name) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const auto dot = name.find('.', start);
        // For the last part dot is npos and the length is far too large; substr() cuts it at the
        // end of the name. A name without dots is thus one part.
        parts.emplace_back(name.substr(start, dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    StackName out;
    // There is at least one part even for an empty name, because the loop stores a part before it
    // tests for the end.
    out.application = std::move(parts.front());
    out.aspects.assign(std::make_move_iterator(parts.begin() + 1),
                       std::make_move_iterator(parts.end()));
    // The moved-from application still counts in parts. Two parts are exactly "app.aspect"; one
    // part, or three and more, get the extra aspect.
    if (parts.size() != 2) out.aspects.emplace_back("default");
    return out;
}

HashBytes to_hash_bytes(const rns::TruncatedHash& hash) {
    HashBytes out{};
    std::copy(hash.begin(), hash.end(), out.begin());
    return out;
}

rns::TruncatedHash to_stack_hash(const HashBytes& hash) {
    rns::TruncatedHash out{};
    std::copy(hash.begin(), hash.end(), out.begin());
    return out;
}

// The one rate used for packets that come out of the stack, whichever stack interface brought
// them. The table is asked each time, so a changed "TCP" row takes effect with the next packet.
std::uint64_t tcp_speed(const InterfaceSpeeds& speeds) {
    return speeds.find("TCP").value_or(tcp_default_speed);
}

// A stack fan-out fed into a lag-counting broadcast. The receiver is taken first, so no event
// that the handler passes on is lost for want of a receiver.
template <typename Event, typename Subscribe>
StackEvents<Event> feed(const std::shared_ptr<core::Broadcast<Event>>& broadcast,
                        Subscribe&& subscribe) {
    auto receiver = broadcast->subscribe();
    // The handler owns a share of the broadcast, so an event that comes late still finds it alive.
    auto handler = [broadcast](const Event& event) { broadcast->send(event); };
    auto subscription = subscribe(std::move(handler));
    // Subscription and receiver travel together into the task that reads them, so the subscription
    // is held as long as that task runs.
    return StackEvents<Event>{std::move(subscription), std::move(receiver)};
}

}  // namespace

// --- Configuration and identity ---

ReticulumConfig ReticulumConfig::from_node_config(const core::NodeConfig& config,
                                                  const std::filesystem::path& data_dir) {
    // Only the network name and the TCP addresses come from the node's settings. transport_node is
    // fixed on here, so create() attaches a router for every configuration built this way.
    ReticulumConfig out;
    out.transport_name = config.network_name;
    out.tcp_clients = config.tcp_client_addresses();
    out.tcp_server = config.tcp_server_address();
    out.identity_path = data_dir / "reticulum_identity.hex";
    out.transport_node = true;
    return out;
}

// Keeps "absent" apart from "broken". A file that cannot be read, decoded or parsed is an error
// and is left as it is, since a silent replacement would change the node's address. Only an absent
// file leads to a new identity, which is returned only after it has been written.
Result<LoadedIdentity, IdentityFileError> read_or_create_identity(
    const std::filesystem::path& path) {
    auto content = read_file_if_present(path);
    if (!content) {
        return unexpected(
            IdentityFileError{std::string(identity_file_read_failed), content.error()});
    }
    // Two layers: the Result has already been checked for errors, and the optional inside says
    // whether the file exists.
    if (*content) {
        const std::string& text = **content;
        if (!core::valid_utf8(text)) {
            return unexpected(IdentityFileError{std::string(identity_file_read_failed),
                                                "stream did not contain valid UTF-8"});
        }
        auto identity = rns::Identity::from_private_hex(trim_white_space(text));
        if (!identity) {
            return unexpected(
                IdentityFileError{std::string(identity_parse_failed), identity.error().message()});
        }
        return LoadedIdentity{std::move(*identity), false};
    }
    auto identity = rns::Identity::generate();
    // A failure to make the directory is ignored here because opening the temporary file then
    // fails too, and that error is reported.
    if (path.has_parent_path()) {
        std::error_code ignored;
        std::filesystem::create_directories(path.parent_path(), ignored);
    }
    // The write refuses an existing file, so if another process created one since the read above,
    // this call fails instead of using a second identity.
    auto written = persist_identity(path, identity.private_hex());
    if (!written) {
        return unexpected(IdentityFileError{std::string(identity_persist_failed), written.error()});
    }
    return LoadedIdentity{std::move(identity), true};
}

// The lines after the check use the loaded value directly, so they count on fatal_report() not
// returning. The same holds in create(), which does these steps without blocking its event loop.
rns::Identity load_or_create_identity(const std::filesystem::path& path) {
    auto loaded = read_or_create_identity(path);
    if (!loaded) core::fatal_report(loaded.error().text, loaded.error().reason);
    if (loaded->created) logger.info("Generated new Reticulum identity -> {}", path.string());
    return std::move(loaded->identity);
}

// --- Tables ---

InterfaceSpeeds::InterfaceSpeeds()
    : rows_{{"LoRa", 12'500},
            {"Serial", 115'200},
            {"BLE", 250'000},
            {"WiFiMesh", 54'000'000},
            {"TCP", 100'000'000}} {}

std::optional<std::uint64_t> InterfaceSpeeds::find(std::string_view name) const {
    std::scoped_lock lock(mutex_);
    auto found = rows_.find(name);
    if (found == rows_.end()) return std::nullopt;
    return found->second;
}

// The last write wins, and the built-in rows can be replaced too; a new speed applies to packets
// built from then on.
void InterfaceSpeeds::put(std::string name, std::uint64_t bits_per_second) {
    std::scoped_lock lock(mutex_);
    rows_.insert_or_assign(std::move(name), bits_per_second);
}

// Returns a copy, so the caller can walk it without the lock while other threads register
// interfaces.
std::map<std::string, std::uint64_t, std::less<>> InterfaceSpeeds::rows() const {
    std::scoped_lock lock(mutex_);
    return rows_;
}

// The first matching word wins, so the order of the tests matters: "RNode on ttyUSB0" contains
// both "tty" and "RNode" and gets 115,200, while a plain "RNode" gets 12,500. Case counts except
// for the spellings listed. A name with no known word, such as "eth0", gets the TCP rate.
std::uint64_t interface_speed_for_name(std::string_view name) {
    auto has = [name](std::string_view word) { return name.find(word) != std::string_view::npos; };
    if (has("WiFi") || has("wifi")) return 54'000'000;
    if (has("BLE") || has("ble") || has("Bluetooth")) return 250'000;
    if (has("Serial") || has("serial") || has("tty")) return 115'200;
    if (has("LoRa") || has("lora") || has("RNode")) return 12'500;
    return 100'000'000;
}

// Looks only at the prefix up to the colon. The key is meant for the speed table, and the number
// beside it is used when the table has no such row. Sources with the "lora:" prefix share the
// serial row, and any unknown prefix falls to "WiFiMesh".
SourceSpeed source_speed_key(std::string_view source) {
    if (source.starts_with("lora:") || source.starts_with("serial:")) return {"Serial", 115'200};
    if (source.starts_with("ble:")) return {"BLE", 250'000};
    return {"WiFiMesh", 54'000'000};
}

void DestinationNames::put(const HashBytes& hash, std::string name) {
    std::scoped_lock lock(mutex_);
    names_.insert_or_assign(hash, std::move(name));
}

std::optional<std::string> DestinationNames::find(const HashBytes& hash) const {
    std::scoped_lock lock(mutex_);
    auto found = names_.find(hash);
    if (found == names_.end()) return std::nullopt;
    return found->second;
}

// A second call for the same name replaces its whole list of types; the lists are not merged.
void AnnounceDeliveries::put(const rns::NameHash& name_hash,
                             std::vector<std::uint32_t> message_types) {
    std::scoped_lock lock(mutex_);
    types_.insert_or_assign(name_hash, std::move(message_types));
}

bool AnnounceDeliveries::delivers(const rns::NameHash& name_hash,
                                  std::uint32_t message_type) const {
    std::scoped_lock lock(mutex_);
    auto found = types_.find(name_hash);
    // A name that was not registered delivers nothing, so announces reach the packet routes only
    // by choice.
    if (found == types_.end()) return false;
    return std::find(found->second.begin(), found->second.end(), message_type) !=
           found->second.end();
}

// --- Background tasks ---

struct RouteDrops::Route {
    std::atomic<std::uint64_t> count{0};
    // Set when a send waited its whole pause in vain. While it is set and the queue is full,
    // inject_packet() drops without waiting; the next send that succeeds clears it.
    std::atomic<bool> given_up{false};
    core::RateLimitedLog log;
    explicit Route(std::chrono::steady_clock::duration interval) : log(interval) {}
};

// Each drop is counted, but only some are logged. The lines held back stand for one packet each
// and this call adds its own, so 6 held back are shown as 7 dropped.
void RouteDrops::dropped(std::optional<std::uint32_t> type) {
    auto route = this->route(type);
    route->count.fetch_add(1, std::memory_order_relaxed);
    if (route->log.allow()) {
        const std::string shown = type ? std::to_string(*type) : std::string("default");
        logger.warn("Reticulum: Packet route {} is full: dropped {} packet(s)", shown,
                    route->log.held_back() + 1);
    }
}

// Makes the row on first use; nullopt is the key of the default route. A shared pointer is handed
// out so that callers can use the atomics and the log limit after the map's lock is released.
std::shared_ptr<RouteDrops::Route> RouteDrops::route(std::optional<std::uint32_t> type) {
    std::scoped_lock lock(mutex_);
    auto& slot = routes_[type];
    if (!slot) slot = std::make_shared<Route>(log_interval_);
    return slot;
}

bool RouteDrops::is_given_up(std::optional<std::uint32_t> type) const {
    std::scoped_lock lock(mutex_);
    auto found = routes_.find(type);
    return found != routes_.end() && found->second->given_up.load(std::memory_order_relaxed);
}

void RouteDrops::give_up(std::optional<std::uint32_t> type) {
    route(type)->given_up.store(true, std::memory_order_relaxed);
}

// Only looks the route up: one without a row was never given up, so there is nothing to clear and
// no need to create it. give_up() does create the row.
void RouteDrops::take_back(std::optional<std::uint32_t> type) {
    std::scoped_lock lock(mutex_);
    auto found = routes_.find(type);
    if (found != routes_.end()) found->second->given_up.store(false, std::memory_order_relaxed);
}

std::uint64_t RouteDrops::count(std::optional<std::uint32_t> type) const {
    std::scoped_lock lock(mutex_);
    auto found = routes_.find(type);
    return found == routes_.end() ? 0 : found->second->count.load(std::memory_order_relaxed);
}

namespace {

// What shares key a packet by: the accepted TCP peer's address, else the interface's name.
std::string share_key(const std::shared_ptr<rns::Interface>& interface) {
    // Packets without an interface share the empty key.
    if (!interface) return {};
    std::string address = interface->remote_address();
    return address.empty() ? interface->name() : address;
}

// Never waits: an unread route must not hold up the packets of any other.
void offer_to_route(PacketRoutes& packets, RouteDrops& drops, IncomingPacket packet) {
    // Read before the packet is moved into the queue, and needed again below to count a drop
    // against the right route.
    const auto type = envelope_message_type(packet.data);
    auto queue = packets.queue_for(type);
    // A closed queue has no receiver left: the packet is dropped without a word.
    if (queue->try_send(std::move(packet)) == core::TrySend::Full) drops.dropped(type);
}

}  // namespace

// Ends only when the broadcast is closed, which the transport's destructor does. Falling behind is
// not an end: the error tells how many events were missed, and the loop goes on with the next. The
// task owns shares of the tables but not of the transport, so it does not keep the transport
// alive.
asio::awaitable<void> data_receiver_task(StackEvents<rns::DataEvent> events,
                                         std::shared_ptr<InterfaceSpeeds> speeds,
                                         std::shared_ptr<PacketRoutes> packets,
                                         std::shared_ptr<RouteDrops> drops) {
    for (;;) {
        auto event = co_await events.receiver.receive();
        if (!event) {
            if (event.error().kind == core::BroadcastRecvError::Kind::Closed) co_return;
            logger.warn("Reticulum data receiver lagged by {}", event.error().lagged);
            continue;
        }
        IncomingPacket packet{std::move(event->data), rns::to_hex(rns::view(event->destination)),
                              tcp_speed(*speeds), share_key(event->interface)};
        offer_to_route(*packets, *drops, std::move(packet));
    }
}

namespace {

// Meant to be called just after allow() has let a line through, so that the number of suppressed
// lines comes before the line itself. With nothing held back it logs nothing.
void log_held_back(const core::RateLimitedLog& lines, std::string_view what) {
    if (const auto held = lines.held_back(); held > 0) {
        logger.info("Reticulum: {} {} line(s) held back", held, what);
    }
}

// The stack's reports of places it took back (one link, connection or announce for another)
// as warn lines, each kind under a limit of its own so a flood of one hides no other.
rns::ShareNotice share_notice(std::string what) {
    // The limiter is shared because the returned function may be copied; with one limiter per
    // copy, each copy would allow its own burst.
    auto lines = std::make_shared<core::RateLimitedLog>(std::chrono::seconds(10), 5);
    return [lines, what = std::move(what)](const std::string& text) {
        if (!lines->allow()) return;
        log_held_back(*lines, what);
        logger.warn("Reticulum: {}", text);
    };
}

}  // namespace

LinkEventRouter::LinkEventRouter(std::shared_ptr<LinkRoutes> links,
                                 std::shared_ptr<LinkChannelTable> senders,
                                 std::shared_ptr<LinkChannelTable> receivers,
                                 std::shared_ptr<const DestinationNames> names,
                                 std::size_t channel_bytes,
                                 std::function<void(const rns::LinkId&)> close)
    : links_(std::move(links)),
      senders_(std::move(senders)),
      receivers_(std::move(receivers)),
      names_(std::move(names)),
      channel_bytes_(channel_bytes),
      close_(std::move(close)) {}

// Runs in the stack's event handler, so nothing on these paths waits. The hex form of the link id
// is the key in both channel tables, and the accepting caller gets the same text in its
// IncomingLink.
void LinkEventRouter::inbound(const rns::LinkEvent& event) {
    const std::string link_id = rns::to_hex(rns::view(event.link_id));
    switch (event.kind) {
    case rns::LinkEvent::Kind::Established: established(event, link_id); break;
    case rns::LinkEvent::Kind::Data: data(event, link_id); break;
    case rns::LinkEvent::Kind::Closed:
        // The receiving end stays: what was queued is read first, then the end.
        logger.debug("Reticulum: Inbound link {} closed — closing data channel", link_id);
        closed(link_id, *senders_);
        break;
    case rns::LinkEvent::Kind::Other: break;
    }
}

// Channels of outbound links are made by open_link(), not here. An Established event that comes
// before its channel finds nothing and is passed over; open_link() reads the link's status
// afterwards to make up for it.
void LinkEventRouter::outbound(const rns::LinkEvent& event) {
    const std::string link_id = rns::to_hex(rns::view(event.link_id));
    if (event.kind == rns::LinkEvent::Kind::Data) {
        data(event, link_id);
    } else if (event.kind == rns::LinkEvent::Kind::Established) {
        if (auto channel = senders_->find(link_id)) channel->settled()->open();
    } else if (event.kind == rns::LinkEvent::Kind::Closed) {
        logger.debug("Reticulum: Outbound link {} closed — closing data channel", link_id);
        closed(link_id, *senders_);
    }
}

// Three gates in order: a service must serve the destination's name, the channel is made, and the
// route's queue must have a place. A refusal at the first leaves nothing behind; a refusal at the
// last has to take the new channel back.
void LinkEventRouter::established(const rns::LinkEvent& event, const std::string& link_id) {
    auto name = names_->find(to_hash_bytes(event.destination));
    // For the log lines only: the registered name if there is one, else the destination's hash.
    const std::string shown = name.value_or(rns::to_hex(rns::view(event.destination)));
    auto queue = links_->served_queue_for(name);
    if (!queue) {
        refused_.fetch_add(1, std::memory_order_relaxed);
        if (refusal_lines_.allow()) {
            log_held_back(refusal_lines_, "refused link");
            logger.warn("Reticulum: Refused inbound link {} to {}: no service accepts links there",
                        link_id, shown);
        }
        close_(event.link_id);
        return;
    }
    // Made before the link is handed over: an acceptor may call link_receive() the moment it gets
    // the link, and must find the channel there.
    open_link_channel(*senders_, *receivers_, link_id, channel_bytes_);
    // Without a remote name the source reads "incoming", and a destination without a registered
    // name is passed on as an empty string.
    IncomingLink link{link_id, event.remote.empty() ? "incoming" : event.remote,
                      name.value_or(std::string{})};
    // A full or closed queue both count as a refusal. The link was already established at the
    // stack, so both its channel and the link itself are taken back.
    if (queue->try_send(std::move(link)) != core::TrySend::Sent) {
        refused_.fetch_add(1, std::memory_order_relaxed);
        if (refusal_lines_.allow()) {
            log_held_back(refusal_lines_, "refused link");
            logger.warn("Reticulum: Refused inbound link {} to {}: {} links wait to be accepted",
                        link_id, shown, queue->size());
        }
        drop_link_channel(*senders_, *receivers_, link_id);
        close_(event.link_id);
        return;
    }
    if (established_lines_.allow()) {
        log_held_back(established_lines_, "link established");
        logger.info("Reticulum: Inbound link {} established", link_id);
    }
}

// Serves both directions, since accepted and opened links are found in the same table of sending
// ends.
void LinkEventRouter::data(const rns::LinkEvent& event, const std::string& link_id) {
    logger.debug("Reticulum: Data on link {} ({} bytes) — routing to per-link channel", link_id,
                 event.data.size());
    auto channel = senders_->find(link_id);
    if (!channel) {
        // Happens when data arrives after the channel was removed, for example by close_link().
        // The block is discarded, and the lines are limited because a peer decides how often this
        // occurs.
        if (stray_lines_.allow()) {
            log_held_back(stray_lines_, "unknown link");
            logger.warn("Reticulum: Received data for unknown link {} — no channel registered",
                        link_id);
        }
        return;
    }
    const auto offered = channel->offer(event.data);
    if (offered == LinkChannel::Offer::Queued || offered == LinkChannel::Offer::Full) {
        rns::note_delivered(channel.get());
    }
    switch (offered) {
    case LinkChannel::Offer::Queued: break;
    case LinkChannel::Offer::Full: {
        auto room = channel->room();
        // The reader may have taken blocks since offer() returned. The channel is then below its
        // bound and there is no reason to stop reading.
        if (!room) break;
        // Weak, so that a hold still pending does not keep the router alive. The channel is
        // captured as a full share, because the check below needs it even after its table rows are
        // gone.
        std::weak_ptr<LinkEventRouter> weak = weak_from_this();
        auto expired = [weak, id = event.link_id, link_id, channel](rns::GiveUp) {
            auto self = weak.lock();
            // Looks again when the pause has run out: a channel that was closed, or is below its
            // bound again, is left alone. room() answers the second question by returning null.
            if (!self || channel->is_closed() || !channel->room()) return;
            self->overran(
                id, link_id, *channel,
                fmt::format("its reader made no room within {} s", rns::read_pause.count()));
        };
        // Without a reader that can stop, the channel takes up to twice its bound, and so it
        // does while the interface also brings packets for others, which it must not hold.
        // Blocks cost their overhead too: twice a read leaves room for a read of small ones.
        rns::hold_reading(rns::ReadHold{std::move(room), std::move(expired), nullptr,
                                        channel->stalled_since(), channel.get(),
                                        [channel] { return channel->taken(); },
                                        channel->takes(2 * rns::largest_read)});
        break;
    }
    case LinkChannel::Offer::Dropped:
        // A block was refused, so the byte stream now has a gap. The link is cut at once instead
        // of after a pause.
        overran(event.link_id, link_id, *channel,
                fmt::format("channel full ({} bytes unread): dropped {} block(s)", channel->bytes(),
                            channel->dropped()));
        break;
    case LinkChannel::Offer::Closed:
        // Only a link closed for its reader keeps a closed channel here, until its close lands.
        logger.debug("Reticulum: Failed to route link data for {}: {}", link_id, "channel closed");
        break;
    }
}

// Cuts a link whose reader fell behind. The channel is closed but stays in the tables: the stack's
// later Closed event, or close_link(), removes the sending end. Data that arrives before that is
// answered with Offer::Closed.
void LinkEventRouter::overran(const rns::LinkId& id, const std::string& link_id,
                              LinkChannel& channel, std::string_view why) {
    // A drop and an expired pause can both report the same channel; once it is closed, a further
    // report neither counts nor asks for another close.
    if (channel.is_closed()) return;
    // What is queued stays readable; after it the reader sees the end, never a hole.
    channel.close();
    overrun_.fetch_add(1, std::memory_order_relaxed);
    if (cut_lines_.allow()) {
        log_held_back(cut_lines_, "link cut");
        logger.warn("Reticulum: Link {} {}: closing the link", link_id, why);
    }
    // Only asks for the close. The function given by start_background_tasks() spawns a task, so
    // this can be called from an event handler.
    close_(id);
}

// No channel means that close_link() or an earlier event has already removed it, so a repeated
// Closed event does no harm. Closing wakes a waiting reader, which first gets what is queued.
void LinkEventRouter::closed(const std::string& link_id, LinkChannelTable& table) {
    auto channel = table.remove(link_id);
    if (!channel) return;
    channel->close();
    if (const auto dropped = channel->dropped(); dropped > 0) {
        logger.warn("Reticulum: Link {} closed; {} block(s) were dropped for a full channel",
                    link_id, dropped);
    }
}

// Each announce may be logged, but only some become packets: the application data must hold a
// message type that deliver_announces() allowed for the announced name. Like the data task, it
// ends when its broadcast closes and carries on after a lag.
asio::awaitable<void> announce_receiver_task(StackEvents<rns::AnnounceEvent> events,
                                             std::shared_ptr<const AnnounceDeliveries> deliveries,
                                             std::shared_ptr<InterfaceSpeeds> speeds,
                                             std::shared_ptr<PacketRoutes> packets,
                                             std::shared_ptr<RouteDrops> drops) {
    // Peers announce at will: bursts pass, a flood leaves a count.
    core::RateLimitedLog announce_lines(std::chrono::seconds(5), 20);
    for (;;) {
        auto event = co_await events.receiver.receive();
        if (!event) {
            if (event.error().kind == core::BroadcastRecvError::Kind::Closed) co_return;
            logger.warn("Reticulum announce receiver lagged by {}", event.error().lagged);
            continue;
        }
        std::string source = rns::to_hex(rns::view(event->destination));
        if (announce_lines.allow()) {
            log_held_back(announce_lines, "announce");
            logger.info("Reticulum: ✓ Peer discovered! Announce received: {} ({} bytes app_data)",
                        source, event->app_data.size());
        }
        // The stack emits only announces it took as new, so each reaches the queue once.
        const auto type = envelope_message_type(event->app_data);
        // Passed over here means seen in the log but not queued. The type has to be read before
        // app_data is moved into the packet below.
        if (!type || !deliveries->delivers(event->name_hash, *type)) continue;
        IncomingPacket packet{std::move(event->app_data), std::move(source), tcp_speed(*speeds),
                              share_key(event->interface)};
        offer_to_route(*packets, *drops, std::move(packet));
    }
}

// --- Construction ---

asio::awaitable<std::shared_ptr<ReticulumTransport>> ReticulumTransport::create(
    ReticulumConfig config, asio::any_io_executor executor, ReticulumLimits limits) {
    // A copy of its own for the lambda and the log line, since the read runs apart from this
    // coroutine's loop.
    auto path = config.identity_path;
    auto read = [path] { return read_or_create_identity(path); };
    // Reading, writing and syncing the file can block, so it is kept off the event loop.
    auto loaded = co_await core::run_blocking(read);
    if (!loaded) core::fatal_report(loaded.error().text, loaded.error().reason);
    if (loaded->created) logger.info("Generated new Reticulum identity -> {}", path.string());
    rns::Identity identity = std::move(loaded->identity);

    logger.info("Reticulum identity: {} (transport_node={})", identity.hex_hash(),
                config.transport_node);

    rns::TransportConfig stack_config;
    stack_config.name = config.transport_name;
    auto stack = std::make_shared<rns::Transport>(identity, std::move(stack_config));
    stack->start(executor);
    rns::LinkConfig link_config;
    link_config.notice = share_notice("link share");
    // The link layer and the router are attached before the first interface is added, so that
    // packets brought by those interfaces already find them.
    auto links = rns::LinkLayer::attach(*stack, std::move(link_config));
    links->start(executor);
    std::shared_ptr<rns::TransportRouter> router;
    // Without the router the node still sends and receives for itself. router_ then stays null,
    // which next_hop_drops() checks for.
    if (config.transport_node) {
        rns::RoutingConfig routing;
        routing.notice = share_notice("router");
        routing.cut_notice = share_notice("link cut at this hub");
        router = rns::TransportRouter::attach(*stack, std::move(routing));
        router->start(executor);
    }

    // The identity is moved only now, because the stack was built from it above. The tag argument
    // lets make_shared() reach the constructor while keeping construction inside the class.
    auto transport = std::make_shared<ReticulumTransport>(Private{}, std::move(identity), stack,
                                                          executor, limits);
    // Set after construction but before start_background_tasks(), which subscribes to the link
    // layer's events.
    transport->links_ = std::move(links);
    transport->router_ = std::move(router);

    if (config.tcp_server) {
        logger.info("Reticulum: TCP server on {}", *config.tcp_server);
        // An address that cannot be parsed costs only this server: it is logged, and the node
        // starts without it.
        auto address = rns::parse_host_port(*config.tcp_server);
        if (!address) {
            logger.warn("Reticulum: TCP server address '{}' is not host:port", *config.tcp_server);
        } else {
            rns::TcpServerOptions options{address->host, address->port};
            options.notice = share_notice("TCP server share");
            options.ended = share_notice("TCP connection end");
            // Each connection on a loop of its own, in turn: its packets are handled there.
            options.place = [executor] { return core::next_loop(executor); };
            options.receive_buffer = limits.tcp_receive_buffer;
            // Zero means "not set" and leaves the interface's own default in place. The
            // acknowledgement timeout below does the same with an empty optional.
            if (limits.tcp_max_queued_bytes > 0) {
                options.max_queued_bytes = limits.tcp_max_queued_bytes;
            }
            options.ack_timeout = limits.tcp_ack_timeout.value_or(options.ack_timeout);
            auto server = std::make_shared<rns::TcpServerInterface>(std::move(options));
            // Added before it is started, so the stack knows the interface by the time it can
            // bring a first packet.
            stack->add_interface(server);
            server->start(executor);
            // The listener binds at once; say so when it cannot, or nobody would know.
            if (!server->is_online()) {
                logger.warn("Reticulum: TCP server on {} is not listening: {}", *config.tcp_server,
                            server->last_error());
            } else {
                logger.info("Reticulum: TCP server takes up to {} peers", server->places());
            }
            // Kept even when the listener failed, so tcp_server_port() has to ask whether it is
            // online and not merely whether it exists.
            transport->tcp_server_ = std::move(server);
        }
    }
    for (const auto& client : config.tcp_clients) {
        logger.info("Reticulum: TCP client -> {}", client);
        auto address = rns::parse_host_port(client);
        if (!address) {
            logger.warn("Reticulum: TCP client address '{}' is not host:port", client);
            // One bad address does not stop the remaining clients from being started.
            continue;
        }
        rns::TcpClientOptions options;
        options.host = address->host;
        options.port = address->port;
        options.ended = share_notice("TCP connection end");
        options.receive_buffer = limits.tcp_receive_buffer;
        if (limits.tcp_max_queued_bytes > 0) options.max_queued_bytes = limits.tcp_max_queued_bytes;
        options.ack_timeout = limits.tcp_ack_timeout.value_or(options.ack_timeout);
        auto interface = std::make_shared<rns::TcpClientInterface>(std::move(options));
        stack->add_interface(interface);
        interface->start(core::next_loop(executor));
    }

    // A step of its own and not part of the constructor, because it calls weak_from_this(), which
    // works only once a shared pointer owns the object.
    transport->start_background_tasks();
    logger.info("Reticulum Transport Node ready");
    co_return transport;
}

// The hash fields are computed from private_identity_ and not from the parameter, which has been
// moved from by then. That member must therefore be declared ahead of them. The tables are shared
// objects because the background tasks and the link event router hold them too.
ReticulumTransport::ReticulumTransport(Private, rns::Identity identity,
                                       std::shared_ptr<rns::Transport> stack,
                                       asio::any_io_executor executor, ReticulumLimits limits)
    : private_identity_(std::move(identity)),
      identity_hash_hex_(private_identity_.hex_hash()),
      identity_address_hash_(to_hash_bytes(private_identity_.hash())),
      executor_(std::move(executor)),
      limits_(limits),
      stack_(std::move(stack)),
      data_events_(std::make_shared<core::Broadcast<rns::DataEvent>>(limits.event_backlog)),
      announce_events_(std::make_shared<core::Broadcast<rns::AnnounceEvent>>(limits.event_backlog)),
      destination_names_(std::make_shared<DestinationNames>()),
      announce_deliveries_(std::make_shared<AnnounceDeliveries>()),
      packets_(std::make_shared<PacketRoutes>(limits.packet_queue_capacity)),
      route_drops_(std::make_shared<RouteDrops>()),
      inbound_links_(std::make_shared<LinkRoutes>(limits.link_queue_capacity)),
      link_senders_(std::make_shared<LinkChannelTable>()),
      link_receivers_(std::make_shared<LinkChannelTable>()),
      link_deliveries_(std::make_shared<LinkDeliveries>()),
      interface_speeds_(std::make_shared<InterfaceSpeeds>()) {}

ReticulumTransport::~ReticulumTransport() {
    // The stack goes with us; its events end here, and with them the background tasks.
    inbound_link_events_.reset();
    outbound_link_events_.reset();
    // Closing the broadcasts is what ends the two receiver tasks: their pending receive reports
    // Closed and they return. The subscriptions are of no use for this, as the tasks hold their
    // own.
    data_events_->close();
    announce_events_->close();
    // The link layer and the router refer to the stack: they go first (members declared after
    // stack_ are destroyed before it).
    if (links_) links_->stop();
    if (router_) router_->stop();
    // The stack is rid of its pointers to the link layer and the router before it is stopped, and
    // before those objects are destroyed.
    stack_->set_link_handler(nullptr);
    stack_->set_router(nullptr);
    stack_->stop();
}

void ReticulumTransport::start_background_tasks() {
    // Not under rns_mutex_: subscribing is thread-safe in the stack and the object is not yet
    // shared, so nothing can race it.
    auto data = feed(data_events_, [this](auto handler) { return stack_->on_data(handler); });
    core::spawn(executor_, "reticulum data receiver",
                data_receiver_task(std::move(data), interface_speeds_, packets_, route_drops_));

    // The router closes links (refused, or whose reader fell behind) at the stack on a task of
    // its own: the stack lock is asynchronous, and the stack's event handlers must not wait.
    std::weak_ptr<ReticulumTransport> weak = weak_from_this();
    // Holds only a weak pointer: the function is stored in the link event router, which the
    // transport owns, and a full share would form a cycle that keeps both alive.
    auto refuse = [weak, executor = executor_](const rns::LinkId& id) {
        core::spawn(executor, "reticulum refused link", close_refused_link(weak, id));
    };
    // Must exist before the two subscriptions below, whose handlers each keep a share of it.
    link_router_ =
        std::make_shared<LinkEventRouter>(inbound_links_, link_senders_, link_receivers_,
                                          destination_names_, limits_.link_channel_bytes, refuse);
    inbound_link_events_ = stack_->on_link_event(
        [router = link_router_](const rns::LinkEvent& event) { router->inbound(event); });
    outbound_link_events_ = links_->on_outbound_event(
        [router = link_router_](const rns::LinkEvent& event) { router->outbound(event); });

    auto announces =
        feed(announce_events_, [this](auto handler) { return stack_->on_announce(handler); });
    core::spawn(executor_, "reticulum announce receiver",
                announce_receiver_task(std::move(announces), announce_deliveries_,
                                       interface_speeds_, packets_, route_drops_));
}

// --- Destinations, announces and packets ---

std::string ReticulumTransport::identity_hash() const { return identity_hash_hex_; }

asio::awaitable<Result<RegisteredDestination, TransportError>>
ReticulumTransport::register_destination(std::string_view name) {
    // Uses the same split as deliver_announces(), so that one name gives the same stack name in
    // both places. Registering "chat" creates "chat.default", and the hash returned is that of the
    // full name.
    auto split = stack_name(name);
    auto stack_lock = co_await rns_mutex_.lock();
    auto destination =
        rns::Destination::create(private_identity_, rns::Direction::In,
                                 rns::DestinationType::Single, split.application, split.aspects);
    if (!destination) co_return unexpected(TransportError::other(destination.error().message()));
    auto registered = stack_->register_destination(*destination);
    if (!registered) co_return unexpected(TransportError::other(registered.error().message()));
    const std::string hash = (*destination)->hex_hash();
    logger.info("Reticulum: Registered '{}' -> {}", name, hash);
    // Recorded only after the stack has accepted the destination, so a failed registration leaves
    // no name behind. Inbound links find their service through this table, and
    // is_own_destination() reads it too.
    destination_names_->put(to_hash_bytes((*destination)->hash()), std::string(name));
    {
        std::scoped_lock lock(destinations_mutex_);
        // Keyed by the name as the caller wrote it, not by the expanded one; announce() must be
        // given the same text. Registering a name again replaces the object.
        destinations_.insert_or_assign(std::string(name), std::move(*destination));
    }
    co_return RegisteredDestination{std::string(name), hash};
}

asio::awaitable<Result<void, TransportError>> ReticulumTransport::announce(std::string_view key,
                                                                           ByteView app_data) {
    // A share is copied out so that the mutex is released before the co_await below. A thread
    // mutex must not be held while a coroutine is suspended.
    std::shared_ptr<rns::Destination> destination;
    {
        std::scoped_lock lock(destinations_mutex_);
        auto found = destinations_.find(key);
        if (found != destinations_.end()) destination = found->second;
    }
    if (!destination) {
        co_return unexpected(
            TransportError::other(fmt::format("Destination '{}' not registered", key)));
    }
    auto stack_lock = co_await rns_mutex_.lock();
    auto sent = stack_->announce(destination->hash(), app_data);
    if (!sent) co_return unexpected(TransportError::other(sent.error().message()));
    // Path responses repeat what the last accepted announce carried, so a peer that learns the
    // name by asking for it gets the same application data; a refused one (too large) must not
    // replace it, or every path response would be refused too.
    destination->set_default_app_data(Bytes(app_data.begin(), app_data.end()));
    // Reported as an error although the stack accepted the announce. The application data has been
    // stored by then, so later path responses carry it all the same.
    if (sent->interfaces == 0) {
        co_return unexpected(
            TransportError::other(fmt::format("Announce of '{}' went out on no interface", key)));
    }
    logger.info("Reticulum: Announced '{}'", key);
    co_return Result<void, TransportError>{};
}

asio::awaitable<Result<void, TransportError>> ReticulumTransport::send_packet(
    std::string_view destination_hash, ByteView data) {
    auto hash = parse_hash_text(destination_hash);
    if (!hash) {
        co_return unexpected(
            TransportError::other(fmt::format("Invalid hash: {}", destination_hash)));
    }
    const auto stack_hash = to_stack_hash(*hash);
    auto stack_lock = co_await rns_mutex_.lock();
    // Links are tried first: those this node opened, then those the peer opened. A result above
    // zero means at least one link carried the data, and the call ends there so that the peer does
    // not get it twice.
    if (links_->send_to(stack_hash, rns::Direction::Out, data) > 0) {
        co_return Result<void, TransportError>{};
    }
    if (links_->send_to(stack_hash, rns::Direction::In, data) > 0) {
        co_return Result<void, TransportError>{};
    }
    // No link carried it: one single packet along the path the destination's announce taught
    // us, so that a peer heard only by its announce is reachable too.
    auto sent = stack_->send_data(stack_hash, data);
    if (!sent) {
        // Only an unknown destination becomes "no route"; other stack errors, such as data that is
        // too large, keep their own text because asking for a path would not help.
        if (sent.error().kind() == rns::Error::Kind::UnknownDestination) {
            co_return unexpected(TransportError::no_route(std::string(destination_hash)));
        }
        co_return unexpected(TransportError::other(sent.error().message()));
    }
    // The destination is known but no interface took the packet. To the caller that is the same as
    // having no route.
    if (sent->interfaces == 0) {
        co_return unexpected(TransportError::no_route(std::string(destination_hash)));
    }
    co_return Result<void, TransportError>{};
}

asio::awaitable<Result<IncomingPacket, TransportError>> ReticulumTransport::receive_packet(
    PacketFilter filter) {
    // The route's queue serves its waiting callers first come, first served, one packet each.
    auto queue = packets_->route(std::move(filter.message_types));
    // No lock of this class is held here, so a caller may wait for as long as its route is quiet
    // without stopping any other call.
    auto packet = co_await queue->receive();
    if (!packet) co_return unexpected(TransportError::channel_closed());
    co_return std::move(*packet);
}

// Records the interface and its speed but does not start or read it; its packets come in through
// inject_packet(). The speed is a guess from the name.
asio::awaitable<void> ReticulumTransport::register_interface(
    std::shared_ptr<MeshInterface> interface) {
    std::string name = interface->name();
    const std::uint64_t speed = interface_speed_for_name(name);
    logger.info("Reticulum: Registered interface '{}' (speed={} bps)", name, speed);
    interface_speeds_->put(std::move(name), speed);
    // Taken only after the speed table's own lock has been released, and with no suspension before
    // the end.
    std::scoped_lock lock(interfaces_mutex_);
    interfaces_.push_back(std::move(interface));
    co_return;
}

asio::awaitable<void> ReticulumTransport::unregister_interface(
    std::shared_ptr<MeshInterface> interface) {
    std::scoped_lock lock(interfaces_mutex_);
    // Compares pointers, so the same object that was registered must be passed. An unknown one
    // changes nothing, and the row in the speed table stays.
    std::erase(interfaces_, interface);
    co_return;
}

// The way in for packets that do not come from the stack's interfaces. It may hold the caller for
// up to one read pause when the route is full, and it reports no result: an oversized packet or
// one dropped for a full route shows only in counters and logs.
asio::awaitable<void> ReticulumTransport::inject_packet(std::string_view source, Bytes data) {
    if (data.size() > max_packet_size) {
        const auto dropped = oversized_packets_.fetch_add(1, std::memory_order_relaxed) + 1;
        // Logs the first drop and then each thousandth: numbers 1, 1000, 2000 and so on.
        if (dropped == 1 || dropped % 1000 == 0) {
            logger.warn("Reticulum: Dropped {} packet(s) over {} bytes (latest from {})", dropped,
                        max_packet_size, source);
        }
        co_return;
    }
    const SourceSpeed rule = source_speed_key(source);
    // The table comes first so that a registered speed wins. A source beginning with "ble:" takes
    // the "BLE" row, and 250,000 only if that row is missing.
    const std::uint64_t speed = interface_speeds_->find(rule.key).value_or(rule.fallback);
    // Read while data still holds the bytes, for they are moved into the packet below; the type
    // also keys the route's drop record.
    const auto type = envelope_message_type(data);
    auto queue = packets_->queue_for(type);
    IncomingPacket packet{std::move(data), std::string(source), speed};
    if (queue->size() < queue->capacity() || !route_drops_->is_given_up(type)) {
        // A full route slows the caller (a radio reader) down for one pause; a route that
        // made no room by then is given up, and its packets dropped at once until it has
        // room again, so an unread route stops the packets of no other route for long.
        auto sent = co_await core::with_timeout(rns::read_pause, queue->send(std::move(packet)));
        // One successful send is enough to trust the route again, so the next full queue gets a
        // whole pause once more. After a failed one the packet cannot be tried again, as it was
        // moved into the send.
        if (sent) {
            route_drops_->take_back(type);
            co_return;
        }
        route_drops_->give_up(type);
    }
    route_drops_->dropped(type);
}

asio::awaitable<Result<void, TransportError>> ReticulumTransport::spawn_udp_interface(
    std::string_view bind, std::string_view forward) {
    auto bind_address = rns::parse_host_port(bind);
    auto forward_address = rns::parse_host_port(forward);
    // Both addresses are checked before the stack lock is taken. If both are wrong, the message
    // names the bind address.
    if (!bind_address || !forward_address) {
        co_return unexpected(TransportError::other(
            fmt::format("Invalid UDP interface address: {}", !bind_address ? bind : forward)));
    }
    auto stack_lock = co_await rns_mutex_.lock();
    logger.info("Reticulum: Spawning UDP interface {} → {}", bind, forward);
    rns::UdpInterfaceOptions options;
    options.listen_ip = bind_address->host;
    options.listen_port = bind_address->port;
    options.forward_ip = forward_address->host;
    options.forward_port = forward_address->port;
    auto interface = std::make_shared<rns::UdpInterface>(std::move(options));
    stack_->add_interface(interface);
    interface->start(core::next_loop(executor_));
    if (!interface->is_online()) {
        // A socket that never bound carries nothing: say so instead of claiming it is active.
        std::string reason = interface->last_error();
        // Undoes the two steps above, so that a failed call leaves no dead interface in the stack.
        // The error text was copied first, while the interface was still untouched.
        stack_->remove_interface(*interface);
        interface->stop();
        co_return unexpected(
            TransportError::other(fmt::format("UDP interface {} → {}: {}", bind, forward, reason)));
    }
    logger.info("Reticulum: ✓ Native UDP interface active on mesh subnet");
    co_return Result<void, TransportError>{};
}

// Makes announces of a name reach receive_packet(). The key is the hash of the name alone, with no
// identity in it, so it matches any peer that announces the same service.
void ReticulumTransport::deliver_announces(std::string_view name,
                                           std::vector<std::uint32_t> message_types) {
    auto split = stack_name(name);
    auto full_name = rns::expand_name(split.application, split.aspects);
    if (!full_name) return;  // no destination can be registered under it either
    announce_deliveries_->put(rns::name_hash(*full_name), std::move(message_types));
}

// True only for names registered through this object. Text that is not a hash gives false and not
// an error.
bool ReticulumTransport::is_own_destination(std::string_view destination_hash) const {
    auto hash = parse_hash_text(destination_hash);
    return hash && destination_names_->find(*hash).has_value();
}

// --- Links ---

asio::awaitable<Result<OpenedLink, TransportError>> ReticulumTransport::open_link(
    std::string_view destination_hash) {
    auto hash = parse_hash_text(destination_hash);
    if (!hash) {
        co_return unexpected(
            TransportError::other(fmt::format("Invalid hash: {}", destination_hash)));
    }
    const auto stack_hash = to_stack_hash(*hash);
    // Held to the end of the function, so close_link() and link_send(), which take the same lock,
    // cannot act on the new link at the stack before its channel and row are in place.
    auto stack_lock = co_await rns_mutex_.lock();
    // The peer's identity is not known yet, and without it no link can be opened. A path request
    // goes out and the call fails at once with no route; a later attempt can succeed once the
    // answer has arrived.
    if (!stack_->recall(stack_hash)) {
        (void)stack_->request_path(stack_hash);
        co_return unexpected(TransportError::no_route(std::string(destination_hash)));
    }
    // Each caller its own link: one caller's close_link must not end another's.
    auto link = links_->open(stack_hash, rns::LinkReuse::New);
    if (!link) {
        if (link.error().kind() == rns::Error::Kind::UnknownDestination) {
            co_return unexpected(TransportError::no_route(std::string(destination_hash)));
        }
        co_return unexpected(TransportError::link_failed(link.error().message()));
    }
    const std::string link_id = rns::to_hex(rns::view((*link)->id()));
    logger.info("Reticulum: Link {} -> {}", link_id, destination_hash);
    {
        std::scoped_lock lock(link_destinations_mutex_);
        // This row is what marks a link as outbound: is_outbound_link(), link_send() and
        // close_link() all go by its presence.
        link_destinations_.insert_or_assign(link_id, *hash);
    }
    open_link_channel(*link_senders_, *link_receivers_, link_id, limits_.link_channel_bytes);
    // The request went out before the channel existed: a fast peer's proof or close may have
    // been reported already, and nobody would tell this channel again.
    const auto status = (*link)->status();
    if (status == rns::LinkStatus::Closed) {
        // Only the sending end goes, just as for a Closed event, so link_receive() still finds the
        // channel and reports the end properly.
        if (auto channel = link_senders_->remove(link_id)) channel->close();
    } else if (status == rns::LinkStatus::Active || status == rns::LinkStatus::Stale) {
        // An Established event that came before the channel existed opened no latch, so it is
        // opened here for callers of await_link_established().
        if (auto channel = link_senders_->find(link_id)) channel->settled()->open();
    }
    co_return OpenedLink{link_id, std::string(destination_hash)};
}

asio::awaitable<Result<IncomingLink, TransportError>> ReticulumTransport::accept_link(
    std::optional<std::string> destination_name) {
    std::vector<std::string> names;
    if (destination_name) names.push_back(std::move(*destination_name));
    // The route's queue serves its waiting callers first come, first served, one link each.
    auto queue = inbound_links_->route(std::move(names));
    auto link = co_await queue->receive();
    if (!link) co_return unexpected(TransportError::channel_closed());
    co_return std::move(*link);
}

asio::awaitable<Result<void, TransportError>> ReticulumTransport::link_send(
    std::string_view link_id, ByteView data) {
    // Copied before any wait. It later decides the error: a link opened here that the stack no
    // longer has is reported as closed, one without a row as not tracked.
    std::optional<HashBytes> recorded;
    {
        std::scoped_lock lock(link_destinations_mutex_);
        auto found = link_destinations_.find(link_id);
        if (found != link_destinations_.end()) recorded = found->second;
    }
    auto id = parse_hash_text(link_id);
    if (!id) {
        if (recorded) co_return unexpected(TransportError::link_failed("Invalid link ID"));
        co_return unexpected(
            TransportError::link_failed(fmt::format("Link {} not tracked", link_id)));
    }
    const auto stack_id = to_stack_hash(*id);
    // Fixed once for all turns of the loop, so that being woken and finding the queue full again
    // does not stretch the total wait.
    const auto deadline = std::chrono::steady_clock::now() + limits_.link_send_wait;
    for (;;) {
        std::shared_ptr<rns::Latch> room;
        {
            auto stack_lock = co_await rns_mutex_.lock();
            // An id names one link, whichever side opened it, so both tables are tried and the
            // caller need not know the direction.
            auto link = links_->find_outbound(stack_id);
            if (!link) link = links_->find_inbound(stack_id);
            if (!link) {
                // The stack forgot the link (it closed). Another link to the same destination
                // belongs to another caller: the data must not turn up there.
                if (recorded) {
                    co_return unexpected(TransportError::other("data_packet failed: LinkClosed"));
                }
                co_return unexpected(
                    TransportError::link_failed(fmt::format("Link {} not tracked", link_id)));
            }
            auto via = link->interface();
            // On the turn after the deadline the full queue is no longer waited for: the packet is
            // offered once more, and the call then ends either way.
            const bool late = std::chrono::steady_clock::now() >= deadline;
            // Senders wait while the queue is full, so that none of them finds it refused.
            if (via && !late) room = via->room();
            if (!room) {
                auto sent = link->send(data);
                if (!sent) {
                    co_return unexpected(TransportError::other(
                        fmt::format("data_packet failed: {}", sent.error().name())));
                }
                // At least one interface took the packet, which means it is queued and not yet
                // that it has left the node. link_deliveries_ follows it from here on.
                if (sent->interfaces > 0) {
                    // Recorded before the stack lock is released, so that no other link_send()
                    // comes between the packet and the queue mark read for it.
                    link_deliveries_->queued(std::string(link_id), via, data.size());
                    co_return Result<void, TransportError>{};
                }
                // The queue may have filled between the check above and the send. If there is a
                // latch to wait on, another turn follows; without one, trying again would not help
                // and the call fails.
                if (via && !late) room = via->room();
                if (!room) {
                    co_return unexpected(TransportError::other(
                        fmt::format("Link {}: no interface took the packet", link_id)));
                }
            }
        }
        // Not under the stack lock: other links go on meanwhile.
        const auto left = deadline - std::chrono::steady_clock::now();
        // The time left may already be negative here, so it is raised to zero.
        const bool opened = co_await room->wait(std::max(left, decltype(left)::zero()));
        (void)opened;  // the next turn sends, or fails once the deadline has passed
    }
}

asio::awaitable<Result<Bytes, TransportError>> ReticulumTransport::link_receive(
    std::string_view link_id) {
    // The share taken here keeps the channel alive during the wait, even if close_link() removes
    // both rows meanwhile.
    auto channel = link_receivers_->find(link_id);
    if (!channel) {
        co_return unexpected(TransportError::link_failed(
            fmt::format("link_receive: no channel for link {}", link_id)));
    }
    // No table lock while waiting: other links' readers and the routers go on meanwhile.
    auto block = co_await channel->receive();
    // An empty result comes only after the blocks queued before the close have been read, so the
    // error marks the true end of the data.
    if (!block) {
        // Read to its end: the receiving end of an inbound link goes now (an outbound one
        // stays until close_link, as its row does).
        if (!is_outbound_link(link_id)) {
            // Compared first because the id may by now belong to a newer channel, whose row must
            // stay.
            if (link_receivers_->find(link_id) == channel) link_receivers_->remove(link_id);
        }
        co_return unexpected(TransportError::channel_closed());
    }
    co_return std::move(*block);
}

// May be called more than once: an id that is not known skips the stack and still succeeds. The
// destination row goes first, so from then on the link no longer counts as outbound.
asio::awaitable<Result<void, TransportError>> ReticulumTransport::close_link(
    std::string_view link_id) {
    bool outbound = false;
    {
        std::scoped_lock lock(link_destinations_mutex_);
        auto found = link_destinations_.find(link_id);
        if (found != link_destinations_.end()) {
            link_destinations_.erase(found);
            outbound = true;
        }
    }
    auto id = parse_hash_text(link_id);
    if (outbound && !id) co_return unexpected(TransportError::link_failed("Invalid link ID"));
    // Text that is not an id can still have nothing open at the stack, so only the table rows are
    // cleared for it.
    if (id) {
        const auto stack_id = to_stack_hash(*id);
        auto stack_lock = co_await rns_mutex_.lock();
        // An accepted link is closed at the stack too, so that the peer learns it is over.
        const bool tracked = outbound || links_->find_inbound(stack_id) != nullptr;
        // Short-circuits, so the stack is asked only about links it may still have. For inbound
        // links the result also decides whether a line is logged.
        const bool closed = tracked && links_->close(stack_id);
        if ((outbound || closed) && closed_lines_.allow()) {
            log_held_back(closed_lines_, "closed link");
            logger.info("Reticulum: Closed link {}", link_id);
        }
    }
    // Follows the stack's close and runs outside its lock. Unlike a Closed event it removes the
    // receiving end too, so a later link_receive() finds no channel, while one already waiting
    // drains its own share.
    drop_link_channel(*link_senders_, *link_receivers_, link_id);
    link_deliveries_->forget(link_id);
    co_return Result<void, TransportError>{};
}

bool ReticulumTransport::is_outbound_link(std::string_view link_id) const {
    std::scoped_lock lock(link_destinations_mutex_);
    return link_destinations_.contains(link_id);
}

// Waits on the channel's latch but trusts only the link's status, which it reads anew on each
// turn: the latch opens for a closed channel as well as for an established link.
asio::awaitable<Result<void, TransportError>> ReticulumTransport::await_link_established(
    std::string_view link_id, std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto id = parse_hash_text(link_id);
    // Fetched once, before the loop. Even if the row is removed later, this share's latch still
    // opens when the channel closes.
    auto channel = link_receivers_->find(link_id);
    for (;;) {
        std::shared_ptr<rns::Link> link;
        if (id) {
            auto stack_lock = co_await rns_mutex_.lock();
            link = links_->find(to_stack_hash(*id));
        }
        if (!link) {
            // A channel proves that the link was once known here, so its absence at the stack
            // means it closed. Without one, the id was not in use.
            if (channel)
                co_return unexpected(TransportError::other("data_packet failed: LinkClosed"));
            co_return unexpected(
                TransportError::link_failed(fmt::format("Link {} not tracked", link_id)));
        }
        const auto status = link->status();
        if (status == rns::LinkStatus::Active) co_return Result<void, TransportError>{};
        if (status == rns::LinkStatus::Closed) {
            co_return unexpected(TransportError::other("data_packet failed: LinkClosed"));
        }
        // Checked after the status, so a link that is already active succeeds even with a limit of
        // zero.
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= decltype(left)::zero()) co_return unexpected(TransportError::timeout());
        // Without a channel (closed meanwhile) nothing will say when: look again shortly.
        if (channel) {
            const bool settled = co_await channel->settled()->wait(left);
            (void)settled;  // the next turn reads the link's status
        } else {
            // Never longer than the time left, so the timeout is not overshot by a whole interval.
            co_await core::sleep_for(std::min<std::chrono::steady_clock::duration>(left, 50ms));
        }
    }
}

// Works in two phases under one deadline. First it polls until the last data queued for the link
// has left the socket's send queue, then it watches for a while whether the peer closes the link
// after all. The link must be standing throughout, and losing it at any point is an error.
asio::awaitable<Result<void, TransportError>> ReticulumTransport::await_link_delivered(
    std::string_view link_id, std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto standing = [this, link_id] { return link_standing(link_id); };
    auto first = co_await standing();
    if (!first) co_return first;
    // Nothing the socket tells of says when the peer read: look again shortly.
    constexpr auto poll = 20ms;
    for (;;) {
        const auto progress = link_deliveries_->last(link_id);
        // No record means nothing was queued for the link, so there is nothing to wait for, but
        // the second phase still runs.
        if (!progress || progress->delivered) break;
        // A lost connection takes its queued data with it, so waiting longer could not bring the
        // delivery about.
        if (progress->lost) {
            co_return unexpected(TransportError::link_failed(
                fmt::format("Link {}: its connection was lost with data queued", link_id)));
        }
        // Checked on each turn, because a closed link would otherwise show only as a timeout.
        auto still = co_await standing();
        if (!still) co_return still;
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= decltype(left)::zero()) co_return unexpected(TransportError::timeout());
        co_await core::sleep_for(std::min<std::chrono::steady_clock::duration>(left, poll));
    }
    // The peer may still close the link for an overrun: its reader may be held a pause for
    // another consumer before it hands the last blocks on, and the link's own pause follows.
    // Only once both passed with the link standing could the peer have read it all.
    constexpr auto overrun_limit = 2 * rns::read_pause + 1s;
    // Counts from the moment the data was seen delivered. The limit given by the caller must cover
    // this whole stretch as well: a shorter one ends in a timeout even when all bytes have left
    // the socket.
    const auto pause_end = std::chrono::steady_clock::now() + overrun_limit;
    for (;;) {
        auto still = co_await standing();
        if (!still) co_return still;
        const auto now = std::chrono::steady_clock::now();
        // Tested before the deadline, so if both have passed the call succeeds.
        if (now >= pause_end) co_return Result<void, TransportError>{};
        if (now >= deadline) co_return unexpected(TransportError::timeout());
        // Sleeps to whichever end comes first, but in steps of at most 50 ms so that a link closed
        // meanwhile is noticed soon.
        const auto wait = std::min(pause_end - now, deadline - now);
        co_await core::sleep_for(std::min<std::chrono::steady_clock::duration>(wait, 50ms));
    }
}

// The stack lock is held only for the lookup. The caller goes on with a shared pointer, so the
// link object stays valid even if the stack forgets it. Text that is not an id gives null, the
// same as an unknown link.
asio::awaitable<std::shared_ptr<rns::Link>> ReticulumTransport::find_link(
    std::string_view link_id) {
    auto id = parse_hash_text(link_id);
    if (!id) co_return nullptr;
    auto stack_lock = co_await rns_mutex_.lock();
    co_return links_->find(to_stack_hash(*id));
}

// Tells two failures apart: the stack no longer has the link, or still has it but not in an
// established state. A link still waiting for its proof fails here as well.
asio::awaitable<Result<void, TransportError>> ReticulumTransport::link_standing(
    std::string_view link_id) {
    auto link = co_await find_link(link_id);
    if (!link) {
        co_return unexpected(
            TransportError::link_failed(fmt::format("Link {} not tracked", link_id)));
    }
    if (!link->is_established()) {
        co_return unexpected(TransportError::link_failed(
            fmt::format("Link {} closed before its data was delivered", link_id)));
    }
    co_return Result<void, TransportError>{};
}

std::optional<std::uint64_t> ReticulumTransport::link_bytes_sent(std::string_view link_id) const {
    return link_deliveries_->bytes_sent(link_id);
}

std::optional<std::chrono::steady_clock::time_point> ReticulumTransport::link_last_heard(
    std::string_view link_id) const {
    // The link layer and each link lock themselves: no need of the stack's turn.
    auto id = parse_hash_text(link_id);
    if (!id) return std::nullopt;
    auto link = links_->find(to_stack_hash(*id));
    if (!link) return std::nullopt;
    return link->last_inbound();
}

std::optional<std::uint64_t> ReticulumTransport::link_bytes_delivered(
    std::string_view link_id) const {
    return link_deliveries_->bytes_delivered(link_id);
}

asio::awaitable<Result<std::size_t, TransportError>> ReticulumTransport::link_mdu(
    std::string_view link_id) {
    auto link = co_await find_link(link_id);
    if (!link) {
        co_return unexpected(
            TransportError::link_failed(fmt::format("Link {} not tracked", link_id)));
    }
    co_return link->mdu();
}

asio::awaitable<Result<void, TransportError>> ReticulumTransport::send_resource(
    std::string_view link_id, ByteView data) {
    const std::uint64_t speed = tcp_speed(*interface_speeds_);
    logger.info("Reticulum: Resource transfer ({} bytes) via link {} (speed={} bps)", data.size(),
                link_id, speed);
    std::size_t mtu = resource_mtu_for_speed(speed);
    // A frame must fit one link packet: a link without a larger MTU carries 431 bytes.
    auto mdu = co_await link_mdu(link_id);
    // With the TCP speed at 100,000,000 the MTU starts at 1200; a link that carries 431 bytes
    // brings it down to 431, which leaves 379 for data after the 52-byte header. If the link is
    // unknown the first MTU stands, and the first chunk's link_send() reports the error.
    if (mdu) mtu = std::min(mtu, *mdu);
    // The share passed in keeps the transport alive until the last chunk has been sent.
    auto sent = co_await mesh::send_resource(shared_from_this(), link_id, data, mtu);
    co_return sent;
}

// --- Path requests ---

asio::awaitable<Result<void, TransportError>> ReticulumTransport::request_path(
    std::string_view destination_hash) {
    // Only malformed text is an error for the caller. Success means that the request was handed to
    // the stack, not that a path was found; knows_destination() tells whether the destination is
    // known by now.
    auto hash = parse_hash_text(destination_hash);
    if (!hash) {
        co_return unexpected(
            TransportError::other(fmt::format("Invalid hash: {}", destination_hash)));
    }
    auto stack_lock = co_await rns_mutex_.lock();
    // Interfaces that are down are the stack's business; the request counts as sent.
    auto sent = stack_->request_path(to_stack_hash(*hash));
    (void)sent;
    logger.info("Reticulum: Path request sent for '{}'", destination_hash);
    co_return Result<void, TransportError>{};
}

// Holds a full share of the transport, so the transport lives at least until the delay and all
// requests are over. The requests go out one after another, and a malformed entry does not stop
// those after it.
asio::awaitable<void> path_request_task(std::vector<std::string> known_destinations,
                                        std::shared_ptr<ReticulumTransport> transport,
                                        std::chrono::steady_clock::duration delay) {
    co_await core::sleep_for(delay);
    for (const auto& destination : known_destinations) {
        logger.info("Reticulum: Sending path request for '{}'", destination);
        auto sent = co_await transport->request_path(destination);
        (void)sent;
    }
}

asio::awaitable<void> ReticulumTransport::close_refused_link(std::weak_ptr<ReticulumTransport> weak,
                                                             rns::LinkId id) {
    // The transport may be gone by the time this task runs; then there is no link left to close.
    // Otherwise the share keeps it alive while the task waits its turn for the stack lock.
    auto self = weak.lock();
    if (!self) co_return;
    auto stack_lock = co_await self->rns_mutex_.lock();
    self->links_->close(id);
}

// --- Accessors ---

std::uint64_t ReticulumTransport::link_blocks_dropped(std::string_view link_id) const {
    // Asks the receiving table because its row outlives the sending one: the count can still be
    // read after the link closed, until the reader reaches the end or close_link() is called.
    // Without a channel the answer is zero.
    auto channel = link_receivers_->find(link_id);
    return channel ? channel->dropped() : 0;
}

std::uint64_t ReticulumTransport::links_overrun() const {
    // The router is made in start_background_tasks(), so it is missing until then.
    return link_router_ ? link_router_->overrun() : 0;
}

std::uint64_t ReticulumTransport::next_hop_drops() const {
    return router_ ? router_->stats().dropped_given_up : 0;
}

std::uint64_t ReticulumTransport::packets_dropped(std::optional<std::uint32_t> type) const {
    return route_drops_->count(type);
}

std::optional<std::uint16_t> ReticulumTransport::tcp_server_port() const {
    // A port is given only while the server is listening, so a failed bind looks the same as no
    // server configured.
    if (!tcp_server_ || !tcp_server_->is_online()) return std::nullopt;
    return tcp_server_->local_port();
}

bool ReticulumTransport::knows_destination(std::string_view destination_hash) const {
    auto hash = parse_hash_text(destination_hash);
    // Only looks into what the stack has already learned. Unlike open_link() it sends no path
    // request for an unknown destination.
    return hash && stack_->recall(to_stack_hash(*hash)).has_value();
}

std::map<std::string, std::uint64_t, std::less<>> ReticulumTransport::interface_speeds() const {
    return interface_speeds_->rows();
}

bool ReticulumTransport::any_interface_online() const {
    for (const auto& interface : stack_->interfaces()) {
        // The listening server is skipped, so a node that merely listens does not count as online
        // through it. Without a server the pointer compared is null and skips nothing.
        if (interface.get() != tcp_server_.get() && interface->is_online()) return true;
    }
    return false;
}

// Counts what register_interface() added. The TCP and UDP interfaces given directly to the stack
// are not among them.
std::size_t ReticulumTransport::interface_count() const {
    std::scoped_lock lock(interfaces_mutex_);
    return interfaces_.size();
}

}  // namespace vesk::mesh

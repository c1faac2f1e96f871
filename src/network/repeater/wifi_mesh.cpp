/*
 * Turns a USB WiFi adapter into an access point and carries mesh packets over it as UDP
 * broadcasts. Setup runs in a fixed order: find the adapter, start hostapd, give the interface its
 * address, start the DHCP server, add the NAT rules, then open the socket and register the
 * interface. If the adapter, hostapd, address, DHCP or socket step fails, the service returns
 * early, while a NAT failure is only logged. External commands run on the blocking pool, so that
 * waiting for them does not hold up other coroutines. Once everything is up, a separate task
 * receives datagrams, and the service coroutine sleeps to keep its resources alive.
 */
#include "network/repeater/wifi_mesh.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <random>

#include "core/log.h"
#include "core/runtime.h"
#include "core/utf8.h"
#include "mesh/interface_manager.h"
#include "sys/unique_fd.h"

namespace vesk::network {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::udp;
using mesh::TransportError;

namespace {

const core::Logger logger{"network::wifi_mesh"};

constexpr std::uint8_t wifi_mesh_cost = 10;
constexpr std::size_t receive_buffer_size = 2048;

// The result is a view into the argument, so the text behind it must outlive the result.
std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    // Empty or all-blank text has no first character; passing npos to substr would throw.
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n\f\v");
    return text.substr(first, last - first + 1);
}

// Linux interface names hold at most 15 characters. The narrow character set also keeps spaces,
// slashes and line breaks out of the config file and the pkill patterns the name is put into.
bool valid_interface_name(std::string_view name) {
    if (name.empty() || name.size() > 15) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '.' || c == '-';
    });
}

// ["a", "b"]
std::string quoted_list(const std::vector<std::string>& args) {
    // For messages only, not for building a command: quotes inside an argument are not escaped. An
    // empty list gives "[]".
    std::string out = "[";
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("\"{}\"", args[i]);
    }
    return out + "]";
}

std::string status_text(const sys::ExitStatus& status) {
    // A child ended by a signal has no exit code of its own to show, so the signal is tested
    // first.
    if (status.signal != 0) return fmt::format("signal: {}", status.signal);
    return fmt::format("exit status: {}", status.code);
}

sys::ProcessOptions process_options(const WifiMeshOptions& options, bool capture_stdout) {
    sys::ProcessOptions process;
    process.search_path = options.search_path;
    process.capture_stdout = capture_stdout;
    return process;
}

// Runs a command whose outcome nobody looks at.
asio::awaitable<void> run_ignored(std::vector<std::string> argv, WifiMeshOptions options) {
    // The job carries its own copies, so the pool thread does not read this coroutine's frame.
    auto job = [argv = std::move(argv), options] {
        // The exit status is dropped too: pkill reports failure when nothing matched, which is the
        // normal case on a first start.
        auto ran = sys::run_process(argv, options.command_limit, process_options(options, true));
        (void)ran;
    };
    co_await core::run_blocking(job);
}

// A child started on the blocking pool (spawning may touch the disk).
asio::awaitable<tl::expected<sys::ChildProcess, sys::ProcessError>> spawn_child(
    std::vector<std::string> argv, sys::ProcessOptions process) {
    // No command limit applies here, unlike in the other helpers, because these children are meant
    // to keep running.
    auto job = [argv = std::move(argv), process] {
        return sys::ChildProcess::spawn(argv, process);
    };
    auto spawned = co_await core::run_blocking(job);
    co_return spawned;
}

// Whether the child has exited, asked without waiting.
asio::awaitable<std::optional<sys::ExitStatus>> exited(sys::ChildProcess& child) {
    // The job refers to the caller's child, which must stay in place until the wait returns. A
    // wait of zero gives a status if the child has ended and nothing while it runs.
    auto job = [&child] { return child.wait_for(std::chrono::milliseconds(0)); };
    auto status = co_await core::run_blocking(job);
    co_return status;
}

// What a child that has exited left in its output pipe, read until end of file or a short
// limit (a grandchild may still hold the pipe).
std::string drain_now(sys::UniqueFd& pipe) {
    std::string text;
    if (!pipe) return text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    char buffer[4096];
    // The size is checked before each read, so the text can go past 65,536 bytes by less than one
    // buffer.
    while (std::chrono::steady_clock::now() < deadline && text.size() < (1 << 16)) {
        pollfd entry{pipe.get(), POLLIN, 0};
        // The short poll lets the loop look at the deadline again. A bare read could block for
        // good while another process holds the pipe open. A timeout and an interrupted poll both
        // just try again.
        if (::poll(&entry, 1, 50) <= 0) continue;
        auto n = ::read(pipe.get(), buffer, sizeof buffer);
        // Zero means every writer has closed the pipe. An error ends the loop as well, and the
        // text read so far is kept.
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

// Reads and drops what a long-running child writes, so that it never blocks on a full pipe.
asio::awaitable<void> discard_output(asio::posix::stream_descriptor pipe) {
    // The coroutine owns the pipe, which is closed when it ends. The end of the stream arrives as
    // an error code, so a single test covers both ways out.
    std::array<char, 4096> buffer{};
    for (;;) {
        auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buffer),
                                                     asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
    }
}

// Writes `content` to `directory`/`name` as the node's own new file: the directory must be a
// real directory owned by this user, the text goes to a fresh file (O_EXCL, O_NOFOLLOW) that
// is then renamed over the name, so no link and no file of someone else is ever written.
Result<void, std::string> replace_file(const fs::path& directory, const std::string& name,
                                       std::string_view content) {
    auto os_error = [](int error) { return std::string(std::strerror(error)); };
    // The check and the file operations below go through this descriptor and not through the path,
    // so they act on the directory that was checked even if the path is replaced in the meantime.
    sys::UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return unexpected(os_error(errno));
    struct stat info {};
    if (::fstat(dir.get(), &info) != 0) return unexpected(os_error(errno));
    // The owner must be the effective user, and neither group nor others may write. Modes 0700 and
    // 0755 pass; 0775 is refused. Someone else with write access could swap the file after it was
    // written.
    if (info.st_uid != ::geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return unexpected(
            fmt::format("{} is not a private directory of this user", directory.string()));
    }
    std::random_device random;
    // Process id and random number keep two writers apart. Should the name exist all the same,
    // O_EXCL makes the open fail and the error is returned. The file has to be in the target's
    // directory for the rename to work as a plain replacement.
    const auto temporary = fmt::format(".{}.{}.{:08x}", name, ::getpid(), random());
    sys::UniqueFd file(::openat(dir.get(), temporary.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!file) return unexpected(os_error(errno));
    std::size_t done = 0;
    // write may take fewer bytes than offered, so the loop goes on from where it stopped. Empty
    // content skips it and still gives an empty file.
    while (done < content.size()) {
        auto n = ::write(file.get(), content.data() + done, content.size() - done);
        // Interrupted by a signal before anything was written; the same bytes are offered again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, since unlinkat can overwrite errno. The temporary file is removed so
            // that failed attempts do not pile up.
            const int error = errno;
            ::unlinkat(dir.get(), temporary.c_str(), 0);
            return unexpected(os_error(error));
        }
        done += static_cast<std::size_t>(n);
    }
    // Synced before the rename, so the final name does not lead to text that has not reached the
    // disk. The rename replaces an older file in one step, and a reader sees either the old text
    // or the new.
    if (::fsync(file.get()) != 0 ||
        ::renameat(dir.get(), temporary.c_str(), dir.get(), name.c_str()) != 0) {
        const int error = errno;
        ::unlinkat(dir.get(), temporary.c_str(), 0);
        return unexpected(os_error(error));
    }
    return {};
}

// Picks the directory (run_dir, else fallback_dir) and writes hostapd.conf there.
Result<fs::path, std::string> write_hostapd_config(const std::string& adapter,
                                                   const WifiMeshOptions& options) {
    std::error_code ec;
    fs::path directory = options.run_dir;
    fs::create_directories(directory, ec);
    // The fallback is taken only when run_dir cannot be created. A run_dir that exists but is
    // refused by replace_file gives an error, not a second try elsewhere.
    if (ec) {
        directory = options.fallback_dir;
        std::error_code ignored;
        // An error here needs no handling of its own: if the directory is missing, the open in
        // replace_file reports it.
        fs::create_directories(directory, ignored);
        // Private when it is ours; replace_file refuses it otherwise.
        ::chmod(directory.c_str(), 0700);
    }
    auto written = replace_file(directory, "hostapd.conf", hostapd_config(adapter));
    if (!written) {
        return unexpected(fmt::format("Failed to write hostapd config: {}", written.error()));
    }
    // The name is fixed, which lets start_hostapd recognise an instance that an earlier run
    // started with the same path.
    return directory / "hostapd.conf";
}

// Receives datagrams until the process ends; each non-empty one goes to the transport.
asio::awaitable<void> receive_loop(std::shared_ptr<udp::socket> socket,
                                   std::shared_ptr<mesh::MeshTransport> transport,
                                   udp::endpoint own, std::chrono::steady_clock::duration retry) {
    Bytes buffer(receive_buffer_size, 0);
    for (;;) {
        udp::endpoint sender;
        auto [ec, n] = co_await socket->async_receive_from(asio::buffer(buffer), sender,
                                                           asio::as_tuple(asio::use_awaitable));
        if (ec) {
            // The operation was cancelled, for example because the socket was closed, so trying
            // again would be pointless.
            if (ec == asio::error::operation_aborted) co_return;
            logger.warn("[WiFi Mesh] UDP recv error: {}", ec.message());
            // Without the pause an error that persists would turn this loop into a busy one and
            // flood the log.
            co_await core::sleep_for(retry);
            continue;
        }
        // The kernel loops the node's own broadcasts back to it; they are not news.
        if (n == 0 || sender == own) continue;
        // The source is the sender's address and port, not the interface name that the serial
        // relay passes.
        const auto source = fmt::format("{}:{}", sender.address().to_string(), sender.port());
        logger.debug("[WiFi Mesh] \u2190 {} bytes from {}", n, source);
        // A copy of just the received bytes: the buffer is used again for the next datagram, while
        // the packet moves on to the transport.
        Bytes packet(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
        co_await transport->inject_packet(source, std::move(packet));
    }
}

// Never completes; the service's resources live in the caller's frame until it is dropped.
asio::awaitable<void> pending_forever() {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    for (;;) {
        // The length does not matter, as the timer is set again each time. A cancelled wait throws
        // out of the loop, since the plain use_awaitable form reports errors as exceptions.
        timer.expires_after(std::chrono::hours(24));
        co_await timer.async_wait(asio::use_awaitable);
    }
}

}  // namespace

asio::awaitable<Result<void, std::string>> run_cmd(std::string program,
                                                   std::vector<std::string> args,
                                                   WifiMeshOptions options) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    auto job = [argv, options] {
        auto process = process_options(options, true);
        process.capture_stderr = true;
        return sys::run_process(argv, options.command_limit, process);
    };
    auto ran = co_await core::run_blocking(job);
    // No result at all means the command could not be carried through; a program that ran and
    // reported failure is handled below.
    if (!ran) {
        co_return unexpected(fmt::format("Failed to run {} {}: {}", program, quoted_list(args),
                                         ran.error().message()));
    }
    if (ran->status.success()) co_return Result<void, std::string>{};
    // The program's own complaint, else its exit status for one that said nothing.
    std::string reason = std::string(trim(core::utf8_lossy(ran->stderr_text)));
    // Example: an "ip" call that writes "RTNETLINK answers: File exists" gives that text as the
    // reason, while one that exits with 2 in silence gives "exit status: 2".
    if (reason.empty()) reason = status_text(ran->status);
    co_return unexpected(fmt::format("{} {} failed: {}", program, quoted_list(args), reason));
}

// Takes the text between the first two colons of each line. "3: wlx0a1b2c: <BROADCAST> mtu 1500"
// gives "wlx0a1b2c", while an indented "link/ether" line gives a piece of a hardware address,
// which fails the prefix test. The first match wins.
std::optional<std::string> parse_mesh_adapter(std::string_view output) {
    while (!output.empty()) {
        auto end = output.find('\n');
        auto line = output.substr(0, end);
        // A last line without a line break empties the rest, which ends the loop after that line
        // has been handled.
        output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        auto first = line.find(':');
        if (first == std::string_view::npos) continue;
        auto rest = line.substr(first + 1);
        auto name = trim(rest.substr(0, rest.find(':')));
        // "wlx" starts the names that systemd builds from the hardware address, as it commonly
        // does for USB WiFi adapters. The name check also turns away forms such as "name@parent".
        if (name.starts_with("wlx") && valid_interface_name(name)) return std::string(name);
    }
    return std::nullopt;
}

asio::awaitable<std::optional<std::string>> detect_mesh_adapter(WifiMeshOptions options) {
    auto job = [options] {
        const std::vector<std::string> argv{"ip", "link", "show"};
        return sys::run_process(argv, options.command_limit, process_options(options, true));
    };
    auto ran = co_await core::run_blocking(job);
    // The exit status is not looked at: output without a matching line means no adapter, whatever
    // the reason.
    if (!ran) co_return std::nullopt;
    co_return parse_mesh_adapter(core::utf8_lossy(ran->stdout_text));
}

// The adapter name goes in as it stands, so it must have been checked before; a line break in it
// would start a new setting. start_hostapd makes that check.
std::string hostapd_config(std::string_view adapter) {
    return fmt::format(
        "interface={}\ndriver=nl80211\nssid={}\nhw_mode=g\nchannel={}\nwmm_enabled=1\n"
        "auth_algs=1\nwpa=0\n",
        adapter, wifi_mesh_ssid, wifi_mesh_channel);
}

asio::awaitable<Result<sys::ChildProcess, std::string>> start_hostapd(std::string adapter,
                                                                      WifiMeshOptions options) {
    using Started = Result<sys::ChildProcess, std::string>;
    // Comes before all side effects, because the name is about to be used in a file and in process
    // patterns.
    if (!valid_interface_name(adapter)) {
        co_return Started(unexpected(fmt::format("Invalid adapter name: {}", adapter)));
    }
    // Runs on the pool because writing and syncing the file can block on the disk.
    auto write = [adapter, options] { return write_hostapd_config(adapter, options); };
    auto written = co_await core::run_blocking(write);
    if (!written) co_return Started(unexpected(written.error()));
    const std::string config_path = written->string();

    // With -f the pattern is matched against the whole command line, so this finds a hostapd that
    // names the adapter as an argument.
    auto stop_other = run_ignored({"pkill", "-f", "hostapd.*" + adapter}, options);
    co_await std::move(stop_other);
    // The node's own hostapd names only its file, so the pattern above misses it; this one
    // stops the hostapd an earlier run started with the same file.
    auto stop_own = run_ignored({"pkill", "-f", "-x", "hostapd " + config_path}, options);
    co_await std::move(stop_own);
    // pkill sends its signal and returns without waiting, so the old process needs a moment to let
    // go of the adapter.
    co_await core::sleep_for(options.hostapd_stop_pause);
    // The outcome is not acted on; what decides is whether hostapd stays up further down.
    auto bring_up = run_cmd("ip", {"link", "set", adapter, "up"}, options);
    auto up = co_await std::move(bring_up);
    (void)up;

    auto spawning = spawn_child({"hostapd", config_path}, process_options(options, true));
    auto spawned = co_await std::move(spawning);
    if (!spawned) {
        co_return Started(
            unexpected(fmt::format("Failed to start hostapd: {}", spawned.error().message())));
    }
    sys::ChildProcess child = std::move(*spawned);
    // A successful spawn says only that the process started. A bad setting or a refusing driver
    // makes hostapd exit a little later, and this pause lets that show.
    co_await core::sleep_for(options.hostapd_check);

    auto status = co_await exited(child);
    if (status) {
        // Read only once the child has exited, to put its complaint into the error. The child is a
        // local that outlives the awaited job.
        auto drain = [&child] { return drain_now(child.stdout_pipe()); };
        auto output = co_await core::run_blocking(drain);
        co_return Started(unexpected(fmt::format("hostapd exited with {}: {}", status_text(*status),
                                                 trim(core::utf8_lossy(output)))));
    }
    logger.info("[WiFi Mesh] hostapd started: SSID='{}' channel={}", wifi_mesh_ssid,
                wifi_mesh_channel);
    auto executor = co_await asio::this_coro::executor;
    // release() hands the descriptor over, so just one object closes it.
    asio::posix::stream_descriptor output(executor, child.stdout_pipe().release());
    core::spawn(executor, "hostapd_output", discard_output(std::move(output)));
    // The access point outlives the node: nothing stops it at shutdown.
    child.leave_running();
    co_return Started(std::move(child));
}

asio::awaitable<Result<void, std::string>> configure_interface(std::string adapter,
                                                               WifiMeshOptions options) {
    // Clears what an earlier run left behind: adding an address that is already there fails. The
    // result is ignored because the add below decides.
    auto flush = run_cmd("ip", {"addr", "flush", "dev", adapter}, options);
    auto flushed = co_await std::move(flush);
    (void)flushed;
    const auto address = fmt::format("{}/24", wifi_mesh_ap_address);
    auto add = run_cmd("ip", {"addr", "add", address, "dev", adapter}, options);
    auto added = co_await std::move(add);
    if (!added) co_return unexpected(added.error());
    logger.info("[WiFi Mesh] Interface {} configured: {}", adapter, address);
    co_return Result<void, std::string>{};
}

asio::awaitable<Result<sys::ChildProcess, std::string>> start_dnsmasq(std::string adapter,
                                                                      WifiMeshOptions options) {
    using Started = Result<sys::ChildProcess, std::string>;
    // The command line built below contains the adapter name, so this pattern finds the server of
    // an earlier run, which would otherwise still hold the DHCP port.
    auto stop_earlier = run_ignored({"pkill", "-f", "dnsmasq.*" + adapter}, options);
    co_await std::move(stop_earlier);
    co_await core::sleep_for(options.dnsmasq_stop_pause);
    // First address, last address and lease time, here twelve hours.
    const auto range = fmt::format("{},{},12h", wifi_mesh_dhcp_first, wifi_mesh_dhcp_last);
    // --no-daemon keeps dnsmasq in the foreground, so the child handle stays the real server; a
    // version that forked away would look like an early exit. --bind-interfaces makes it bind to
    // this interface's addresses instead of the wildcard, leaving room for a DNS server elsewhere
    // on the machine. Its output is not captured, so no task has to drain a pipe.
    auto spawning =
        spawn_child({"dnsmasq", "--no-daemon", "--interface", adapter, "--bind-interfaces",
                     "--dhcp-range", range, "--log-facility=-", "--no-resolv", "--no-hosts"},
                    process_options(options, false));
    auto spawned = co_await std::move(spawning);
    if (!spawned) {
        co_return Started(
            unexpected(fmt::format("Failed to start dnsmasq: {}", spawned.error().message())));
    }
    sys::ChildProcess child = std::move(*spawned);
    // A dnsmasq that cannot bind its ports exits right away; one that runs stays.
    co_await core::sleep_for(options.dnsmasq_check);
    auto status = co_await exited(child);
    if (status) {
        // Only the status can be given here, since the output was not captured.
        co_return Started(unexpected(fmt::format("dnsmasq exited with {}", status_text(*status))));
    }
    // Like hostapd, the server stays up when the node ends; the next start stops it with the
    // pattern above.
    child.leave_running();
    logger.info("[WiFi Mesh] DHCP server started: {}-{}", wifi_mesh_dhcp_first,
                wifi_mesh_dhcp_last);
    co_return Started(std::move(child));
}

asio::awaitable<Result<void, std::string>> enable_mesh_nat(std::string adapter,
                                                           WifiMeshOptions options) {
    auto forward = run_cmd("sysctl", {"-w", "net.ipv4.ip_forward=1"}, options);
    auto forwarding = co_await std::move(forward);
    (void)forwarding;

    // Shared by the check and the add, so that both mean exactly the same rule. "! -o adapter"
    // limits the rewriting to packets leaving by another interface; traffic within the mesh keeps
    // its source addresses.
    const std::vector<std::string> masquerade{
        "POSTROUTING", "-s", std::string(wifi_mesh_subnet), "!", "-o", adapter, "-j", "MASQUERADE"};
    // -C succeeds if the rule is there already, so a restart does not add it twice. A check that
    // fails for another reason also leads to the add, whose error is then the one returned.
    std::vector<std::string> check{"-t", "nat", "-C"};
    check.insert(check.end(), masquerade.begin(), masquerade.end());
    auto present = co_await run_cmd("iptables", check, options);
    if (!present) {
        std::vector<std::string> add{"-t", "nat", "-A"};
        add.insert(add.end(), masquerade.begin(), masquerade.end());
        auto added = co_await run_cmd("iptables", add, options);
        if (!added) co_return unexpected(added.error());
    }

    // The first rule lets mesh clients open connections outwards; the second lets back in only
    // packets that belong to such connections.
    const std::vector<std::vector<std::string>> forward_rules{
        {"FORWARD", "-i", adapter, "-j", "ACCEPT"},
        {"FORWARD", "-o", adapter, "-m", "state", "--state", "RELATED,ESTABLISHED", "-j", "ACCEPT"},
    };
    // The same check-then-add as above. -A puts a rule at the end of the chain, so rules already
    // there are matched first. A failed append does not fail the function.
    for (const auto& rule : forward_rules) {
        std::vector<std::string> rule_check{"-C"};
        rule_check.insert(rule_check.end(), rule.begin(), rule.end());
        auto exists = co_await run_cmd("iptables", rule_check, options);
        if (exists) continue;
        std::vector<std::string> rule_add{"-A"};
        rule_add.insert(rule_add.end(), rule.begin(), rule.end());
        auto appended = co_await run_cmd("iptables", rule_add, options);
        (void)appended;
    }
    logger.info(
        "[WiFi Mesh] \u2713 NAT enabled: mesh 192.168.4.0/24 \u2192 internet (via iptables "
        "masquerade)");
    co_return Result<void, std::string>{};
}

// The socket is meant for sending: start_wifi_mesh passes a second descriptor here and keeps the
// first for the receive loop.
WifiMeshInterface::WifiMeshInterface(udp::endpoint broadcast_target,
                                     std::shared_ptr<udp::socket> socket)
    : broadcast_target_(broadcast_target), socket_(std::move(socket)) {}

std::string WifiMeshInterface::name() const { return std::string(wifi_mesh_interface_name); }

// One call is one datagram, which needs no framing because UDP keeps message boundaries. Success
// means that the kernel accepted it, not that a node received it. The bytes are not copied, so the
// caller must keep them alive until this completes.
asio::awaitable<Result<void, TransportError>> WifiMeshInterface::send_raw(ByteView data) {
    auto [ec, sent] =
        co_await socket_->async_send_to(asio::buffer(data.data(), data.size()), broadcast_target_,
                                        asio::as_tuple(asio::use_awaitable));
    if (ec) {
        co_return unexpected(
            TransportError::other(fmt::format("WiFi mesh UDP send: {}", ec.message())));
    }
    logger.debug("[WiFi Mesh] \u2192 broadcast ({} bytes)", sent);
    co_return Result<void, TransportError>{};
}

asio::awaitable<void> start_wifi_mesh(std::shared_ptr<mesh::MeshTransport> transport,
                                      std::shared_ptr<mesh::InterfaceManager> manager,
                                      WifiMeshOptions options) {
    auto adapter = co_await detect_mesh_adapter(options);
    if (!adapter) {
        logger.warn("[WiFi Mesh] No USB WiFi adapter found \u2014 mesh disabled");
        co_return;
    }
    logger.info("[WiFi Mesh] Found adapter: {}", *adapter);

    auto hostapd = co_await start_hostapd(*adapter, options);
    if (!hostapd) {
        logger.error("[WiFi Mesh] Failed to start hostapd: {}", hostapd.error());
        co_return;
    }
    auto configured = co_await configure_interface(*adapter, options);
    if (!configured) {
        logger.error("[WiFi Mesh] Failed to configure interface: {}", configured.error());
        co_return;
    }
    // Needs the address set in the step before: dnsmasq binds to the interface's addresses and
    // picks its DHCP range by them.
    auto dnsmasq = co_await start_dnsmasq(*adapter, options);
    if (!dnsmasq) {
        logger.error("[WiFi Mesh] Failed to start DHCP: {}", dnsmasq.error());
        co_return;
    }
    auto nat = co_await enable_mesh_nat(*adapter, options);
    // Not fatal, because packets between mesh nodes do not depend on forwarding to other networks.
    if (!nat) {
        logger.warn("[WiFi Mesh] NAT setup failed (internet forwarding disabled): {}", nat.error());
    }

    // Used in log lines only; the bind below takes just the port from options.local.
    const auto local_text =
        fmt::format("{}:{}", options.local.address().to_string(), options.local.port());
    const auto broadcast_text =
        fmt::format("{}:{}", options.broadcast.address().to_string(), options.broadcast.port());
    auto executor = co_await asio::this_coro::executor;
    auto socket = std::make_shared<udp::socket>(executor);
    boost::system::error_code ec;
    socket->open(udp::v4(), ec);
    // Linux hands a broadcast only to sockets bound to the wildcard address; the device
    // binding keeps the socket to the access point's interface.
    const std::string device = options.bind_device.value_or(*adapter);
    // Set before the bind, so that the socket does not pick up datagrams from other interfaces
    // once it has its port.
    if (!ec && ::setsockopt(socket->native_handle(), SOL_SOCKET, SO_BINDTODEVICE, device.c_str(),
                            static_cast<socklen_t>(device.size())) != 0) {
        ec = boost::system::error_code(errno, boost::system::system_category());
    }
    if (!ec) socket->bind(udp::endpoint(asio::ip::address_v4::any(), options.local.port()), ec);
    if (ec) {
        logger.error("[WiFi Mesh] Failed to bind UDP {}: {}", local_text, ec.message());
        co_return;
    }
    // Without this option the kernel refuses to send to a broadcast address. Receiving still
    // works, so a failure is just a warning.
    socket->set_option(asio::socket_base::broadcast(true), ec);
    if (ec) logger.warn("[WiFi Mesh] Failed to enable broadcast: {}", ec.message());
    logger.info("[WiFi Mesh] \u2713 UDP socket bound on {} (SO_BROADCAST=true, forward: {})",
                local_text, broadcast_text);

    // Sending goes through a second descriptor of the same socket, so that the receive loop
    // and senders on other tasks never share one I/O object.
    auto sender = std::make_shared<udp::socket>(executor);
    // The duplicate shares the port, device binding and broadcast option of the first descriptor,
    // so none of them is set again.
    int send_fd = ::fcntl(socket->native_handle(), F_DUPFD_CLOEXEC, 0);
    if (send_fd < 0) {
        logger.error("[WiFi Mesh] Failed to bind UDP {}: {}", local_text, std::strerror(errno));
        co_return;
    }
    // As with the serial port, ownership passes only on success, and a failed assign leaves the
    // descriptor to be closed here.
    sender->assign(udp::v4(), send_fd, ec);
    if (ec) {
        ::close(send_fd);
        logger.error("[WiFi Mesh] Failed to bind UDP {}: {}", local_text, ec.message());
        co_return;
    }

    auto interface = std::make_shared<WifiMeshInterface>(options.broadcast, sender);
    co_await transport->register_interface(interface);
    logger.info("[WiFi Mesh] \u2713 Registered as MeshInterface (WiFi, high bandwidth)");
    mesh::ManagedInterface entry{
        .name = std::string(wifi_mesh_interface_name),
        .status = mesh::InterfaceStatus::Active,
        .interface_type = mesh::InterfaceType::Wifi,
        .cost = wifi_mesh_cost,
    };
    co_await manager->register_interface(std::move(entry));

    // Gets options.local and not the socket's own bound address, which is the wildcard and would
    // not equal the sender of a looped-back broadcast. The task shares ownership of the socket.
    core::spawn(executor, "wifi_mesh_receive",
                receive_loop(socket, transport, options.local, options.receive_retry));
    logger.info("[WiFi Mesh] \u2713 Mesh transport active (hostapd + DHCP + UDP bridge)");

    // Holds the two children and the socket for the life of the service.
    co_await pending_forever();
}

}  // namespace vesk::network

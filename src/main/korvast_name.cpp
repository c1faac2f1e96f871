/*
 * Registers one name on a mesh transport and, if it is discoverable, announces it again and again
 * until shutdown. The task goes from registration through the wait for an interface and a first
 * announce into a loop of pause, pacer turn and announce. The waits ahead of an announce race the
 * shutdown token through ||, where index 1 means that the token won. The announces themselves are
 * not raced, so one in progress completes before shutdown is noticed.
 */
#include "main/korvast_name.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/log.h"
#include "core/runtime.h"
#include "mesh/transport.h"

namespace vesk::main {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {
const core::Logger logger{""};

// Completes at once without a pacer, so callers can race it against the token in either case. The
// pointer is taken by value, which keeps the pacer alive while the turn is awaited.
asio::awaitable<void> turn_of(std::shared_ptr<core::Pacer> pacer) {
    if (pacer) co_await pacer->turn();
}
}  // namespace

asio::awaitable<void> korvast_name_task(std::shared_ptr<mesh::MeshTransport> transport,
                                        std::string name, Bytes announce_data, bool discoverable,
                                        core::CancellationToken shutdown_token,
                                        std::chrono::steady_clock::duration interval,
                                        std::chrono::steady_clock::duration first_wait,
                                        std::shared_ptr<core::Pacer> pacer) {
    auto registering = transport->register_destination(name);
    auto registered = co_await std::move(registering);
    if (!registered) {
        logger.error("Korvast: Failed to register '{}': {}", name, registered.error().message());
        co_return;
    }
    logger.info("Korvast: Registered '{}' -> {} (discoverable={})", name, registered->hash,
                discoverable ? "true" : "false");
    if (!discoverable) {
        logger.info("Korvast: Stealth mode — '{}' registered but not announcing.", name);
        // Nothing is left to send, but waiting here keeps the task's reference to the transport
        // until shutdown.
        co_await shutdown_token.wait();
        co_return;
    }
    // Announced before any interface is up, the name would reach nobody until the next period.
    auto waiting = [name] {
        logger.info("Korvast: No interface online yet; '{}' is announced as soon as one is", name);
    };
    auto connecting =
        mesh::wait_for_first_interface(*transport, first_wait, waiting) || shutdown_token.wait();
    auto connected = co_await std::move(connecting);
    if (connected.index() == 1) {
        logger.info("Korvast announce loop shutting down ('{}').", name);
        co_return;
    }
    // Asked for only after an interface is up, so a name still waiting for one makes no request to
    // the pacer.
    auto first_turn = turn_of(pacer) || shutdown_token.wait();
    auto first_due = co_await std::move(first_turn);
    if (first_due.index() == 1) {
        logger.info("Korvast announce loop shutting down ('{}').", name);
        co_return;
    }
    // The key and the data are passed without a move because every later round sends them again.
    auto first = transport->announce(registered->key, announce_data);
    auto first_sent = co_await std::move(first);
    // A failure here does not end the task; the loop below tries again after one interval.
    if (!first_sent) {
        // D14: an announce that did not go out is reported, not passed over in silence.
        logger.error("Korvast: Failed to announce '{}': {}", name, first_sent.error().message());
    }
    for (;;) {
        // The pause starts when the previous announce has completed, so the real period is longer
        // than the interval: with 120 s, a 5 s wait for the turn and 1 s of sending, announces
        // start 126 s apart.
        auto pause = core::sleep_for(interval) || shutdown_token.wait();
        auto woke = co_await std::move(pause);
        if (woke.index() == 1) {
            logger.info("Korvast announce loop shutting down ('{}').", name);
            co_return;
        }
        auto turn = turn_of(pacer) || shutdown_token.wait();
        auto due = co_await std::move(turn);
        if (due.index() == 1) {
            logger.info("Korvast announce loop shutting down ('{}').", name);
            co_return;
        }
        auto announcing = transport->announce(registered->key, announce_data);
        auto sent = co_await std::move(announcing);
        if (sent) {
            logger.info("Korvast: Announced '{}'", name);
        } else {
            logger.error("Korvast: Failed to announce '{}': {}", name, sent.error().message());
        }
    }
}

void spawn_korvast_name_task(const asio::any_io_executor& executor,
                             std::shared_ptr<mesh::MeshTransport> transport, std::string name,
                             Bytes announce_data, bool discoverable,
                             core::CancellationToken shutdown_token,
                             std::shared_ptr<core::Pacer> pacer) {
    // Built ahead of the call because `name` is moved from within the same argument list, where
    // the order of evaluation is not fixed.
    auto task_name = "korvast name " + name;
    // The coroutine takes its parameters by value, so the detached task owns its name, data and
    // token and does not depend on the caller's variables.
    core::spawn(
        executor, std::move(task_name),
        korvast_name_task(std::move(transport), std::move(name), std::move(announce_data),
                          discoverable, std::move(shutdown_token), std::chrono::seconds(120),
                          mesh::first_announce_wait, std::move(pacer)));
}

}  // namespace vesk::main

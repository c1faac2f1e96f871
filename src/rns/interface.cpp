#include "rns/interface.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>

namespace vesk::rns {

namespace asio = boost::asio;

namespace {

// What the consumers of the delivery running on this thread asked for; null outside one.
thread_local DeliveryAsks* delivery = nullptr;

}  // namespace

void Latch::open() {
    std::scoped_lock lock(mutex_);
    if (open_) return;
    open_ = true;
    // Under the lock that each wait starts its timer under, so no wake is lost.
    for (auto* timer : waiting_) timer->cancel();
    waiting_.clear();
}

bool Latch::is_open() const {
    std::scoped_lock lock(mutex_);
    return open_;
}

asio::awaitable<bool> Latch::wait(std::chrono::steady_clock::duration bound) {
    {
        std::scoped_lock lock(mutex_);
        if (open_) co_return true;
    }
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, bound);
    auto start = [this, &timer](auto handler) {
        std::scoped_lock lock(mutex_);
        timer.async_wait(std::move(handler));
        if (open_) {
            timer.cancel();
        } else {
            waiting_.push_back(&timer);
        }
    };
    constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
    auto [ended] = co_await asio::async_initiate<decltype(tuple), void(boost::system::error_code)>(
        start, tuple);
    std::scoped_lock lock(mutex_);
    std::erase(waiting_, &timer);
    if (open_) co_return true;
    // The waiter itself was cancelled (its interface stops): end it as any cancelled wait.
    if (ended == asio::error::operation_aborted) throw boost::system::system_error(ended);
    co_return false;
}

bool hold_reading(ReadHold hold) {
    if (!delivery || !hold.room) return false;
    delivery->holds.push_back(std::move(hold));
    return true;
}

void note_forwarded(const Interface& next_hop) {
    if (!delivery) return;
    auto& seen = delivery->forwarded_to;
    if (std::find(seen.begin(), seen.end(), &next_hop) == seen.end()) seen.push_back(&next_hop);
}

void ReadHolds::add(DeliveryAsks&& delivered) {
    for (auto& hold : delivered.holds) {
        if (!hold.next_hop) local_ = true;
        holds_.push_back(std::move(hold));
    }
    for (const auto* next_hop : delivered.forwarded_to) {
        if (std::find(forwarded_to_.begin(), forwarded_to_.end(), next_hop) ==
            forwarded_to_.end()) {
            forwarded_to_.push_back(next_hop);
        }
    }
    delivered.holds.clear();
    delivered.forwarded_to.clear();
}

asio::awaitable<void> ReadHolds::wait(std::atomic<bool>& held) {
    auto holds = std::exchange(holds_, {});
    const auto forwarded_to = std::exchange(forwarded_to_, {});
    local_ = false;
    const auto started = std::chrono::steady_clock::now();
    // A next hop that took packets of this read without asking to wait: a peer with room.
    auto has_room = [&](const Interface* next_hop) {
        return std::none_of(holds.begin(), holds.end(),
                            [next_hop](const ReadHold& hold) { return hold.next_hop == next_hop; });
    };
    auto give_up = [](ReadHold& hold, GiveUp why) {
        if (!hold.room->is_open() && hold.expired) hold.expired(why);
    };
    std::vector<ReadHold> waiting;
    for (auto& hold : holds) {
        const bool shared =
            hold.next_hop && std::any_of(forwarded_to.begin(), forwarded_to.end(),
                                         [&](const Interface* other) {
                                             return other != hold.next_hop && has_room(other);
                                         });
        if (shared) {
            give_up(hold, GiveUp::SharedUpstream);
        } else {
            waiting.push_back(std::move(hold));
        }
    }
    // Soonest first, so that each is given up at its own deadline.
    auto deadline = [started](const ReadHold& hold) {
        const auto since = hold.stalled_since == std::chrono::steady_clock::time_point{}
                               ? started
                               : std::min(hold.stalled_since, started);
        return since + read_pause;
    };
    std::stable_sort(waiting.begin(), waiting.end(),
                     [&](const ReadHold& a, const ReadHold& b) { return deadline(a) < deadline(b); });
    if (waiting.empty()) co_return;
    held.store(true);
    struct Release {
        std::atomic<bool>& held;
        ~Release() { held.store(false); }
    } release{held};
    for (auto& hold : waiting) {
        const auto left = deadline(hold) - std::chrono::steady_clock::now();
        const bool room =
            co_await hold.room->wait(std::max(left, std::chrono::steady_clock::duration{}));
        if (!room) give_up(hold, GiveUp::NoRoom);
    }
}

DeliveryAsks Interface::deliver_holding(Bytes raw) {
    DeliveryAsks delivered;
    deliver_holding(std::move(raw), delivered);
    return delivered;
}

void Interface::deliver_holding(Bytes raw, DeliveryAsks& asks) {
    // Deliveries nest when an in-memory peer answers at once: each collects its own.
    DeliveryAsks* outer = std::exchange(delivery, &asks);
    struct Restore {
        DeliveryAsks* outer;
        ~Restore() { delivery = outer; }
    } restore{outer};
    deliver(std::move(raw));
}

}  // namespace vesk::rns

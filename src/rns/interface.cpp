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

namespace {

template <typename T>
void note_once(std::vector<T>& seen, T item) {
    if (std::find(seen.begin(), seen.end(), item) == seen.end()) seen.push_back(item);
}

// How often a hold on a consumer that reports its progress looks whether something left it.
constexpr auto progress_check = std::chrono::milliseconds(250);

}  // namespace

void note_forwarded(const Interface& next_hop) {
    if (delivery) note_once(delivery->forwarded_to, &next_hop);
}

void note_delivered(const void* consumer) {
    if (delivery && consumer) note_once(delivery->delivered_to, consumer);
}

void ReadHolds::add(DeliveryAsks&& delivered) {
    // Consumers that made room again are no longer full.
    std::erase_if(full_, [](const Full& full) { return full.room->is_open(); });
    auto asked = [&delivered](const void* consumer) {
        return std::any_of(delivered.holds.begin(), delivered.holds.end(),
                           [consumer](const ReadHold& hold) {
                               return hold.next_hop == consumer || hold.consumer == consumer;
                           });
    };
    // Packets for a consumer with room, while others are full: those share the upstream.
    auto took = [&](const void* consumer) {
        if (asked(consumer)) return;
        for (auto& full : full_) {
            if (full.consumer != consumer) full.shared = true;
        }
    };
    for (const auto* next_hop : delivered.forwarded_to) {
        note_once(forwarded_to_, next_hop);
        if (!full_.empty()) took(next_hop);
    }
    for (const auto* consumer : delivered.delivered_to) {
        note_once(delivered_to_, consumer);
        if (!full_.empty()) took(consumer);
    }
    for (auto& hold : delivered.holds) {
        if (!hold.next_hop && hold.consumer) {
            auto found = std::find_if(full_.begin(), full_.end(), [&](const Full& full) {
                return full.consumer == hold.consumer;
            });
            if (found == full_.end()) {
                full_.push_back(Full{hold.consumer, hold.room});
                found = std::prev(full_.end());
            } else {
                found->room = hold.room;
            }
            if (found->shared || (hold.takes_more && found->this_read)) continue;
        }
        if (!hold.next_hop) local_ = true;
        holds_.push_back(std::move(hold));
    }
    delivered.holds.clear();
    delivered.forwarded_to.clear();
    delivered.delivered_to.clear();
}

asio::awaitable<void> ReadHolds::wait(std::atomic<bool>& held) {
    using Clock = std::chrono::steady_clock;
    auto holds = std::exchange(holds_, {});
    const auto forwarded_to = std::exchange(forwarded_to_, {});
    const auto delivered_to = std::exchange(delivered_to_, {});
    local_ = false;
    const auto started = Clock::now();
    // A consumer that took packets of this read without asking to wait: one with room.
    auto has_room = [&](const Interface* next_hop, const void* consumer) {
        return std::none_of(holds.begin(), holds.end(), [&](const ReadHold& hold) {
            return next_hop ? hold.next_hop == next_hop : hold.consumer == consumer;
        });
    };
    auto for_others = [&](const ReadHold& hold) {
        const bool to_next_hop =
            std::any_of(forwarded_to.begin(), forwarded_to.end(), [&](const Interface* other) {
                return other != hold.next_hop && has_room(other, nullptr);
            });
        const bool to_consumer =
            std::any_of(delivered_to.begin(), delivered_to.end(), [&](const void* other) {
                return (hold.next_hop || other != hold.consumer) && has_room(nullptr, other);
            });
        return to_next_hop || to_consumer;
    };
    auto give_up = [](ReadHold& hold, GiveUp why) {
        if (!hold.room->is_open() && hold.expired) hold.expired(why);
    };
    std::vector<ReadHold> waiting;
    for (auto& hold : holds) {
        if (!for_others(hold)) {
            waiting.push_back(std::move(hold));
        } else if (hold.next_hop) {
            give_up(hold, GiveUp::SharedUpstream);
        }
        // A consumer of this node in a shared read is not waited for: it holds what it took.
    }
    // When each last made room; soonest pause end first, so that each is judged at its own.
    auto since = [started](const ReadHold& hold) {
        return hold.stalled_since == Clock::time_point{} ? started
                                                         : std::min(hold.stalled_since, started);
    };
    std::stable_sort(waiting.begin(), waiting.end(),
                     [&](const ReadHold& a, const ReadHold& b) { return since(a) < since(b); });
    if (waiting.empty()) co_return;
    std::vector<std::uint64_t> marks;
    for (const auto& hold : waiting) marks.push_back(hold.progress ? hold.progress() : 0);
    held.store(true);
    struct Release {
        std::atomic<bool>& held;
        ~Release() { held.store(false); }
    } release{held};
    for (std::size_t i = 0; i < waiting.size(); ++i) {
        auto& hold = waiting[i];
        auto moved = since(hold);
        for (;;) {
            if (hold.progress) {
                // Something left its queue since the last look: its pause starts again.
                const auto mark = hold.progress();
                if (mark != marks[i]) {
                    marks[i] = mark;
                    moved = Clock::now();
                }
            }
            const auto left = moved + read_pause - Clock::now();
            if (left <= Clock::duration::zero()) {
                give_up(hold, GiveUp::NoRoom);
                break;
            }
            const auto bound =
                hold.progress ? std::min<Clock::duration>(left, progress_check) : left;
            if (co_await hold.room->wait(bound)) break;
        }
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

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

// The holds asked for during the delivery running on this thread; null outside one.
thread_local std::vector<ReadHold>* delivery_holds = nullptr;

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
    asio::steady_timer timer(co_await asio::this_coro::executor, bound);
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
    if (!delivery_holds || !hold.room) return false;
    delivery_holds->push_back(std::move(hold));
    return true;
}

asio::awaitable<void> wait_for_holds(std::vector<ReadHold> holds) {
    for (auto& hold : holds) {
        const bool room = co_await hold.room->wait(read_pause);
        if (!room && hold.expired) hold.expired();
    }
}

std::vector<ReadHold> Interface::deliver_holding(Bytes raw) {
    std::vector<ReadHold> holds;
    // Deliveries nest when an in-memory peer answers at once: each collects its own.
    std::vector<ReadHold>* outer = std::exchange(delivery_holds, &holds);
    struct Restore {
        std::vector<ReadHold>* outer;
        ~Restore() { delivery_holds = outer; }
    } restore{outer};
    deliver(std::move(raw));
    return holds;
}

}  // namespace vesk::rns

#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <functional>
#include <memory>
#include <mutex>

namespace vesk::core::detail {

// One parked coroutine of an asynchronous primitive. It is completed at most once, always
// under its primitive's mutex; completion is posted, so a waker never runs a waiter inline.
struct Waiter {
    // The parked coroutine's completion handler, type-erased.
    struct Resumer {
        virtual ~Resumer() = default;
        virtual void resume(boost::system::error_code ec) = 0;
    };
    template <typename Handler>
    struct ResumerOf : Resumer {
        explicit ResumerOf(Handler&& h) : handler(std::move(h)) {}
        void resume(boost::system::error_code ec) override { std::move(handler)(ec); }
        Handler handler;
    };

    virtual ~Waiter() = default;
    std::unique_ptr<Resumer> handler;
    boost::asio::any_io_executor executor;  // where the parked coroutine resumes
    bool done = false;
};

// Shared state of a primitive whose waiters can be cancelled.
struct WaitableState {
    virtual ~WaitableState() = default;
    std::mutex mutex;
    // Removes a parked waiter that was cancelled; called with `mutex` held.
    virtual void forget(Waiter* waiter) = 0;
};

// Completes a parked waiter (with `mutex` held): marks it done and posts its resumption.
void complete(Waiter& waiter, boost::system::error_code ec = {});

// Suspends the calling coroutine. Under the state's mutex, `ready` is asked first: when it
// returns true the coroutine goes on; otherwise `park` must record `waiter` (still under the
// mutex) for a later complete(). A cancelled wait calls forget() and throws
// operation_aborted; a waiter that was already completed is never cancelled, so no handoff
// is lost.
boost::asio::awaitable<void> suspend(std::shared_ptr<WaitableState> state,
                                     std::shared_ptr<Waiter> waiter,
                                     const std::function<bool()>& ready,
                                     const std::function<void()>& park);

}  // namespace vesk::core::detail

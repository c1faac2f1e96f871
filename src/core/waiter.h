#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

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

// A completed waiter's resumption, still to be posted.
struct Resumption {
    std::unique_ptr<Waiter::Resumer> handler;
    boost::asio::any_io_executor executor;
    boost::system::error_code ec;
};

// Shared state of a primitive whose waiters can be cancelled.
struct WaitableState {
    virtual ~WaitableState() = default;
    std::mutex mutex;
    // Removes a parked waiter that was cancelled; called with `mutex` held.
    virtual void forget(Waiter* waiter) = 0;
    // Waiters completed under `mutex`, resumed once it is released.
    std::vector<Resumption> woken;
};

// Holds a primitive's mutex and, on release, posts the resumptions completed meanwhile. They
// are not posted under the mutex: a context that is shutting down destroys a posted coroutine
// at once, and its frame may use the same primitive.
class StateLock {
public:
    explicit StateLock(WaitableState& state) : state_(state), lock_(state.mutex) {}
    ~StateLock() { unlock(); }
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;
    void unlock();

private:
    WaitableState& state_;
    std::unique_lock<std::mutex> lock_;
};

// Completes a parked waiter (under a StateLock of `state`): marks it done; its resumption is
// posted when the lock is released.
void complete(WaitableState& state, Waiter& waiter, boost::system::error_code ec = {});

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

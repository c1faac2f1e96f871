#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace vesk::core {

// A stop signal shared by copies: cancel() once, and every wait() (present and future)
// returns. Copies are cheap; every member may be called from any thread.
class CancellationToken {
public:
    CancellationToken();

    void cancel();
    bool is_cancelled() const;

    // Returns once the token is cancelled. A cancelled wait (the losing side of a race)
    // throws operation_aborted.
    boost::asio::awaitable<void> wait() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace vesk::core

#include "core/broadcast.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <functional>
#include <memory>

#include "core/runtime.h"
#include "support/run_task.h"

namespace vesk::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Channel = Broadcast<int>;

// Renders receive results as text: "n" for an item, "lag:n", "closed".
asio::awaitable<std::vector<std::string>> drain(Channel::Receiver receiver, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
        auto r = co_await receiver.receive();
        if (r) {
            out.push_back(std::to_string(*r));
        } else if (r.error().kind == BroadcastRecvError::Kind::Lagged) {
            out.push_back("lag:" + std::to_string(r.error().lagged));
        } else {
            out.push_back("closed");
        }
    }
    co_return out;
}

TEST(Broadcast, EveryReceiverSeesEveryItemSentAfterItSubscribed) {
    Channel channel(8);
    EXPECT_EQ(channel.send(0), 0u);  // nobody listens yet
    auto a = channel.subscribe();
    auto b = channel.subscribe();
    EXPECT_EQ(channel.send(1), 2u);
    channel.send(2);
    channel.close();
    auto expected = std::vector<std::string>{"1", "2", "closed"};
    EXPECT_EQ(testing::run_task(drain(std::move(a), 3)), expected);
    EXPECT_EQ(testing::run_task(drain(std::move(b), 3)), expected);
}

TEST(Broadcast, ASlowReceiverLosesTheOldestAndLearnsHowMany) {
    Channel channel(3);
    auto slow = channel.subscribe();
    for (int i = 1; i <= 7; ++i) channel.send(i);
    channel.close();
    EXPECT_EQ(testing::run_task(drain(std::move(slow), 5)),
              (std::vector<std::string>{"lag:4", "5", "6", "7", "closed"}));
}

asio::awaitable<void> collect(Channel::Receiver receiver, std::vector<std::string>& out) {
    out = co_await drain(std::move(receiver), 2);
}

TEST(Broadcast, AParkedReceiverWakesOnSend) {
    asio::io_context context;
    Channel channel(4);
    std::vector<std::string> got;
    spawn(context.get_executor(), "receiver", collect(channel.subscribe(), got));
    testing::run_until_parked(context);
    channel.send(9);
    channel.close();
    context.restart();
    context.run();
    EXPECT_EQ(got, (std::vector<std::string>{"9", "closed"}));
}

// Runs `action` when destroyed.
struct OnDestruction {
    std::function<void()> action;
    ~OnDestruction() { action(); }
};

TEST(Broadcast, ClosingWhileTheContextShutsDownFreesAParkedReceiver) {
    auto channel = std::make_shared<Channel>(4);
    std::vector<std::string> got;
    {
        asio::io_context context;
        spawn(context.get_executor(), "receiver", collect(channel->subscribe(), got));
        testing::run_until_parked(context);
        // Never run: destroyed by the context's shutdown, after the receiver's strand shut down.
        // Waking the receiver then frees its frame at once, and with it its subscription.
        auto closer = std::make_shared<OnDestruction>();
        closer->action = [channel] { channel->close(); };
        asio::post(context, [closer] {});
    }
    EXPECT_TRUE(got.empty());
}

}  // namespace
}  // namespace vesk::core

#include "core/bounded_queue.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <numeric>

#include "core/runtime.h"
#include "support/run_task.h"

namespace vesk::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using Queue = BoundedQueue<int>;

asio::awaitable<void> receive_into(Queue& queue, std::vector<int>& got, int count) {
    for (int i = 0; i < count; ++i) {
        auto item = co_await queue.receive();
        got.push_back(item ? *item : -1);
    }
}

asio::awaitable<void> send_all(Queue& queue, std::vector<int> items, std::vector<bool>& results) {
    for (int item : items) {
        bool sent = co_await queue.send(item);
        results.push_back(sent);
    }
}

TEST(BoundedQueue, AFullQueueMakesTheSenderWaitAndKeepsOrder) {
    asio::io_context context;
    Queue queue(2);
    std::vector<bool> sent;
    spawn(context.get_executor(), "sender", send_all(queue, {1, 2, 3, 4}, sent));
    testing::run_until_parked(context);
    EXPECT_EQ(sent.size(), 2u);  // parked on the third
    EXPECT_EQ(queue.try_send(9), TrySend::Full);
    std::vector<int> got;
    spawn(context.get_executor(), "receiver", receive_into(queue, got, 4));
    context.restart();
    context.run();
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(sent, (std::vector<bool>{true, true, true, true}));
}

TEST(BoundedQueue, ReceiversAreServedFirstComeFirstServed) {
    asio::io_context context;
    Queue queue(4);
    std::vector<int> first, second;
    spawn(context.get_executor(), "first", receive_into(queue, first, 1));
    testing::run_until_parked(context);
    spawn(context.get_executor(), "second", receive_into(queue, second, 1));
    testing::run_until_parked(context);
    EXPECT_EQ(queue.try_send(10), TrySend::Sent);
    EXPECT_EQ(queue.try_send(20), TrySend::Sent);
    context.restart();
    context.run();
    EXPECT_EQ(first, std::vector<int>{10});
    EXPECT_EQ(second, std::vector<int>{20});
}

TEST(BoundedQueue, CloseStillDeliversWhatIsQueued) {
    asio::io_context context;
    Queue queue(4);
    ASSERT_EQ(queue.try_send(1), TrySend::Sent);
    ASSERT_EQ(queue.try_send(2), TrySend::Sent);
    queue.close();
    EXPECT_EQ(queue.try_send(3), TrySend::Closed);
    std::vector<int> got;
    std::vector<bool> sent;
    spawn(context.get_executor(), "receiver", receive_into(queue, got, 3));
    spawn(context.get_executor(), "late sender", send_all(queue, {5}, sent));
    context.run();
    EXPECT_EQ(got, (std::vector<int>{1, 2, -1}));
    EXPECT_EQ(sent, std::vector<bool>{false});
}

TEST(BoundedQueue, CloseWakesParkedReceiversAndSenders) {
    asio::io_context context;
    Queue empty(1), full(1);
    ASSERT_EQ(full.try_send(1), TrySend::Sent);
    std::vector<int> got;
    std::vector<bool> sent;
    spawn(context.get_executor(), "receiver", receive_into(empty, got, 1));
    spawn(context.get_executor(), "sender", send_all(full, {2}, sent));
    testing::run_until_parked(context);
    empty.close();
    full.close();
    context.restart();
    context.run();
    EXPECT_EQ(got, std::vector<int>{-1});
    EXPECT_EQ(sent, std::vector<bool>{false});
    EXPECT_EQ(full.try_receive(), 1);  // what was queued before close is kept
}

asio::awaitable<void> receive_with_patience(Queue& queue, std::optional<int>& got) {
    auto outcome = co_await (queue.receive() || sleep_for(5ms));
    if (outcome.index() == 0) got = std::get<0>(outcome).value_or(-1);
}

TEST(BoundedQueue, ACancelledReceiverLosesNoItem) {
    asio::io_context context;
    Queue queue(4);
    std::optional<int> impatient;
    spawn(context.get_executor(), "impatient", receive_with_patience(queue, impatient));
    context.run();  // until its patience ran out
    EXPECT_EQ(queue.try_send(42), TrySend::Sent);
    std::vector<int> got;
    spawn(context.get_executor(), "patient", receive_into(queue, got, 1));
    context.restart();
    context.run();
    EXPECT_FALSE(impatient);
    EXPECT_EQ(got, std::vector<int>{42});
}

asio::awaitable<void> produce(Queue& queue, int base, int count) {
    for (int i = 0; i < count; ++i) co_await queue.send(base + i);
}

asio::awaitable<void> consume(Queue& queue, std::atomic<long>& sum, std::atomic<int>& count) {
    for (;;) {
        auto item = co_await queue.receive();
        if (!item) co_return;
        sum += *item;
        ++count;
    }
}

TEST(BoundedQueue, ManyProducersAndConsumersOnManyThreads) {
    asio::thread_pool pool(4);
    Queue queue(8);
    std::atomic<long> sum = 0;
    std::atomic<int> count = 0;
    for (int c = 0; c < 3; ++c) spawn(pool.get_executor(), "consumer", consume(queue, sum, count));
    for (int p = 0; p < 4; ++p) spawn(pool.get_executor(), "producer", produce(queue, p * 1000, 500));
    while (count < 2000) std::this_thread::sleep_for(1ms);
    queue.close();
    pool.join();
    long expected = 0;
    for (int p = 0; p < 4; ++p)
        for (int i = 0; i < 500; ++i) expected += p * 1000 + i;
    EXPECT_EQ(sum, expected);
    EXPECT_EQ(count, 2000);
}

}  // namespace
}  // namespace vesk::core

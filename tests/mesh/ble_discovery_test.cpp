/*
 * Runs the BLE discovery service on an io_context that the test steps by hand, and checks that
 * starting it logs three exact lines, leaves a background task behind and puts nothing on the
 * transport.
 */
#include "mesh/ble_discovery.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_transport.h"
#include "support/log_capture.h"

namespace vesk::mesh {
namespace {

namespace asio = boost::asio;

TEST(BleDiscovery, LogsItsIdentityAndKeepsItsTaskAlive) {
    testing::LogCapture log;
    auto transport = std::make_shared<testing::FakeTransport>("00112233445566778899aabbccddeeff");
    asio::io_context context;
    bool started = false;
    std::exception_ptr failure;
    asio::co_spawn(
        context,
        start_ble_discovery_service(transport->identity_hash(), std::chrono::milliseconds(1)),
        [&](std::exception_ptr e) {
            // Runs when the start coroutine has finished. A null pointer means that it returned
            // normally and did not throw.
            failure = e;
            started = true;
        });
    // The keep-alive task's timer keeps run_one from blocking for ever.
    for (int i = 0; i < 100'000 && !started; ++i) context.run_one();

    ASSERT_TRUE(started);  // the call returns at once; only the keep-alive task stays
    EXPECT_FALSE(failure);
    // An io_context stops by itself when it runs out of work, so one that is not stopped still has
    // the keep-alive task waiting in it.
    EXPECT_FALSE(context.stopped()) << "the keep-alive task ended";
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "INFO vesk_node::mesh::ble_discovery: Initializing BLE GATT Discovery Service...",
                  "INFO vesk_node::mesh::ble_discovery: Advertising BLE Service UUID: "
                  "1337-VESK-NODE-DISCOVERY-0000",
                  "INFO vesk_node::mesh::ble_discovery: Advertising Payload (Dest Hash): "
                  "00112233445566778899aabbccddeeff"}));
    // The service sends nothing over the mesh.
    EXPECT_TRUE(transport->packet_sends().empty());
    EXPECT_TRUE(transport->announces().empty());
    context.stop();
}

}  // namespace
}  // namespace vesk::mesh

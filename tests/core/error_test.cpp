/*
 * Builds VeskError values through their factory functions and compares what message() returns with
 * the full expected text. One table holds both and a single loop walks it, so a new variant is
 * covered by adding a row. The strings are compared whole, so a changed prefix, quote mark or unit
 * breaks its row.
 */
#include "core/error.h"

#include <gtest/gtest.h>

namespace vesk::core {
namespace {

TEST(VeskError, RendersEachVariantsMessage) {
    // The first stake row sets this amount against one less: 999999999999 and 1000000000000 must
    // both print in full, as rounding or scaling would make them look equal.
    const u128 ten_pow_12 = 1'000'000'000'000ULL;
    struct Case {
        VeskError error;
        std::string message;
    };
    // Two rows sit at integer limits: ~u128{0} is 2^128 - 1, whose 39 digits must all appear, and
    // 18446744073709551615 is 2^64 - 1, which would print as -1 if taken as signed. The end of the
    // io row is the text of the std::error_code itself.
    const Case cases[] = {
        {VeskError::config("bad"), "configuration error: bad"},
        {VeskError::config_not_found("/etc/vesk/config.yaml"),
         "configuration file not found: /etc/vesk/config.yaml"},
        {VeskError::config_parse("line 3"), "configuration parse error: line 3"},
        {VeskError::database("locked"), "VeskDB error: locked"},
        {VeskError::migration(4, 5, "disk full"), "schema migration failed from v4 to v5: disk full"},
        {VeskError::transport("down"), "mesh transport error: down"},
        {VeskError::interface("Serial:/dev/ttyS1", "gone"), "interface Serial:/dev/ttyS1 failed: gone"},
        {VeskError::peer_unreachable("abcd"), "peer abcd unreachable"},
        {VeskError::chain_rpc("No chain connection for stake query"),
         "chain RPC error: No chain connection for stake query"},
        {VeskError::name_resolution("seed.invalid", "no address"),
         "name resolution failed for 'seed.invalid': no address"},
        {VeskError::insufficient_stake("5Grw", ten_pow_12 - 1, ten_pow_12),
         "insufficient $VESK stake: wallet 5Grw has 999999999999, requires 1000000000000"},
        {VeskError::insufficient_stake("w", ~u128{0}, 0),
         "insufficient $VESK stake: wallet w has 340282366920938463463374607431768211455, "
         "requires 0"},
        {VeskError::signature_verification("bad sig"), "signature verification failed: bad sig"},
        {VeskError::korvast_proof_rejected("stake"), "korvast proof rejected: stake"},
        {VeskError::serialization("short"), "serialization error: short"},
        {VeskError::no_gateways_available(), "no internet gateways available"},
        {VeskError::gateway_tunnel("reset"), "gateway tunnel error: reset"},
        {VeskError::gateway_budget_exceeded(18446744073709551615ULL),
         "gateway budget exceeded: max 18446744073709551615 $QUON/MB"},
        {VeskError::io(std::make_error_code(std::errc::permission_denied)),
         "IO error: Permission denied"},
        {VeskError::update_failed("pkg", "404"), "update failed for pkg: 404"},
        {VeskError::update_rollback("health"), "update rollback triggered: health"},
    };
    // EXPECT_EQ carries on after a mismatch, so one run reports all the wrong rows.
    for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.message);
}

}  // namespace
}  // namespace vesk::core

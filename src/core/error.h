/*
 * Declares one error type for the whole node, made through named factories and read through its
 * kind and its message. The constructor is private, so outside code gets a new error from a
 * factory, which fills in the payload that belongs to the kind.
 */
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

#include "core/int128.h"

namespace vesk::core {

// The node's own error; message() is the text log lines show. Wrapped errors of other
// components (YAML reader, store, serialiser, operating system) are carried as their own text.
class VeskError {
public:
    // Lets callers branch without parsing text. A new enumerator needs a factory and a case in
    // message(), which throws for a kind it does not know.
    enum class Kind {
        Config,
        ConfigNotFound,
        ConfigParse,
        Database,
        Migration,
        Transport,
        Interface,
        PeerUnreachable,
        ChainRpc,
        NameResolution,
        InsufficientStake,
        SignatureVerification,
        KorvastProofRejected,
        Serialization,
        NoGatewaysAvailable,
        GatewayTunnel,
        GatewayBudgetExceeded,
        Io,
        UpdateFailed,
        UpdateRollback,
    };

    static VeskError config(std::string text);
    static VeskError config_not_found(std::string path);
    static VeskError config_parse(std::string yaml_error);
    static VeskError database(std::string store_error);
    // `from` and `to` are schema versions.
    static VeskError migration(std::uint32_t from, std::uint32_t to, std::string reason);
    static VeskError transport(std::string text);
    static VeskError interface(std::string name, std::string reason);
    static VeskError peer_unreachable(std::string peer);
    static VeskError chain_rpc(std::string text);
    static VeskError name_resolution(std::string name, std::string reason);
    // Amounts are 128 bits wide and are printed as plain numbers, without scaling.
    static VeskError insufficient_stake(std::string wallet, u128 held, u128 required);
    static VeskError signature_verification(std::string text);
    static VeskError korvast_proof_rejected(std::string text);
    static VeskError serialization(std::string serialiser_error);
    static VeskError no_gateways_available();
    static VeskError gateway_tunnel(std::string text);
    static VeskError gateway_budget_exceeded(std::uint64_t limit);
    // Keeps the message text of the code, not the code itself.
    static VeskError io(std::error_code error);
    static VeskError io(std::string os_error);
    static VeskError update_failed(std::string package, std::string reason);
    static VeskError update_rollback(std::string text);

    Kind kind() const { return kind_; }
    std::string message() const;

private:
    // Leaves the payload empty and the numbers 0; the factories fill in what their kind needs.
    explicit VeskError(Kind kind) : kind_(kind) {}

    Kind kind_;
    std::string text_;    // the first text payload
    std::string second_;  // the second text payload, where the variant has two
    // What the numbers mean depends on kind_: versions for Migration, amounts for
    // InsufficientStake, and the limit for GatewayBudgetExceeded, which uses just the first.
    u128 first_number_ = 0;
    u128 second_number_ = 0;
};

}  // namespace vesk::core

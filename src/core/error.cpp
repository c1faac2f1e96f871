/*
 * Builds the node's error values and turns them into text. Each factory sets a kind and fills the
 * payload fields that kind uses; message() later switches on the kind and reads the same fields
 * back. The fields are shared by all kinds, so a factory and its case in message() must agree on
 * which field holds what.
 */
#include "core/error.h"

#include <fmt/format.h>

#include <stdexcept>

namespace vesk::core {

// Defines a factory for a kind whose payload is one text, stored in text_. The header still
// declares each of them by hand, so a new one needs a declaration, a Kind and a line below.
#define VESK_TEXT_ERROR(fn, kind)              \
    VeskError VeskError::fn(std::string text) { \
        VeskError e(Kind::kind);                \
        e.text_ = std::move(text);              \
        return e;                               \
    }

// The first argument is the factory's name, the second its Kind.
VESK_TEXT_ERROR(config, Config)
VESK_TEXT_ERROR(config_not_found, ConfigNotFound)
VESK_TEXT_ERROR(config_parse, ConfigParse)
VESK_TEXT_ERROR(database, Database)
VESK_TEXT_ERROR(transport, Transport)
VESK_TEXT_ERROR(peer_unreachable, PeerUnreachable)
VESK_TEXT_ERROR(chain_rpc, ChainRpc)
VESK_TEXT_ERROR(signature_verification, SignatureVerification)
VESK_TEXT_ERROR(korvast_proof_rejected, KorvastProofRejected)
VESK_TEXT_ERROR(serialization, Serialization)
VESK_TEXT_ERROR(gateway_tunnel, GatewayTunnel)
VESK_TEXT_ERROR(io, Io)
VESK_TEXT_ERROR(update_rollback, UpdateRollback)
#undef VESK_TEXT_ERROR

VeskError VeskError::migration(std::uint32_t from, std::uint32_t to, std::string reason) {
    // The 32-bit versions widen into the u128 fields without loss. migration(2, 3, "disk full")
    // reads "schema migration failed from v2 to v3: disk full".
    VeskError e(Kind::Migration);
    e.first_number_ = from;
    e.second_number_ = to;
    e.text_ = std::move(reason);
    return e;
}

VeskError VeskError::interface(std::string name, std::string reason) {
    VeskError e(Kind::Interface);
    // Name first, reason second: message() prints text_ before second_, so swapping them would
    // still compile and give a misleading line.
    e.text_ = std::move(name);
    e.second_ = std::move(reason);
    return e;
}

VeskError VeskError::name_resolution(std::string name, std::string reason) {
    VeskError e(Kind::NameResolution);
    e.text_ = std::move(name);
    e.second_ = std::move(reason);
    return e;
}

VeskError VeskError::insufficient_stake(std::string wallet, u128 held, u128 required) {
    VeskError e(Kind::InsufficientStake);
    e.text_ = std::move(wallet);
    // Held goes first and required second, the order in which message() prints them.
    e.first_number_ = held;
    e.second_number_ = required;
    return e;
}

// Carries no payload; its message is a fixed text.
VeskError VeskError::no_gateways_available() { return VeskError(Kind::NoGatewaysAvailable); }

VeskError VeskError::gateway_budget_exceeded(std::uint64_t limit) {
    VeskError e(Kind::GatewayBudgetExceeded);
    // The limit is the one number message() shows here; second_number_ stays 0.
    e.first_number_ = limit;
    return e;
}

// Goes through the text overload that the macro defines. The code's number and category are not
// kept, so a caller that needs them must look before converting.
VeskError VeskError::io(std::error_code error) { return io(error.message()); }

VeskError VeskError::update_failed(std::string package, std::string reason) {
    VeskError e(Kind::UpdateFailed);
    e.text_ = std::move(package);
    e.second_ = std::move(reason);
    return e;
}

std::string VeskError::message() const {
    // There is no default label, so a compiler with switch warnings on can point out a Kind that
    // has no case yet.
    switch (kind_) {
    case Kind::Config: return fmt::format("configuration error: {}", text_);
    case Kind::ConfigNotFound: return fmt::format("configuration file not found: {}", text_);
    case Kind::ConfigParse: return fmt::format("configuration parse error: {}", text_);
    case Kind::Database: return fmt::format("VeskDB error: {}", text_);
    case Kind::Migration:
        // u128 values are turned into text by to_string first, then formatted as strings.
        return fmt::format("schema migration failed from v{} to v{}: {}", to_string(first_number_),
                           to_string(second_number_), text_);
    case Kind::Transport: return fmt::format("mesh transport error: {}", text_);
    case Kind::Interface: return fmt::format("interface {} failed: {}", text_, second_);
    case Kind::PeerUnreachable: return fmt::format("peer {} unreachable", text_);
    case Kind::ChainRpc: return fmt::format("chain RPC error: {}", text_);
    case Kind::NameResolution:
        return fmt::format("name resolution failed for '{}': {}", text_, second_);
    case Kind::InsufficientStake:
        return fmt::format("insufficient $VESK stake: wallet {} has {}, requires {}", text_,
                           to_string(first_number_), to_string(second_number_));
    case Kind::SignatureVerification:
        return fmt::format("signature verification failed: {}", text_);
    case Kind::KorvastProofRejected: return fmt::format("korvast proof rejected: {}", text_);
    case Kind::Serialization: return fmt::format("serialization error: {}", text_);
    case Kind::NoGatewaysAvailable: return "no internet gateways available";
    case Kind::GatewayTunnel: return fmt::format("gateway tunnel error: {}", text_);
    case Kind::GatewayBudgetExceeded:
        return fmt::format("gateway budget exceeded: max {} $QUON/MB", to_string(first_number_));
    case Kind::Io: return fmt::format("IO error: {}", text_);
    case Kind::UpdateFailed: return fmt::format("update failed for {}: {}", text_, second_);
    case Kind::UpdateRollback: return fmt::format("update rollback triggered: {}", text_);
    }
    // Reached only when kind_ holds a value outside the enumerators above; it also gives the
    // function an end on which nothing is returned.
    throw std::logic_error("unknown VeskError kind");
}

}  // namespace vesk::core

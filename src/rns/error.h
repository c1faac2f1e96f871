#pragma once

#include <tl/expected.hpp>

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace vesk::rns {

// Why a stack operation failed. name() is the failure's fixed name ("TooLarge", "LinkClosed",
// ...), message() the name with the detail, for logs.
class Error {
public:
    enum class Kind {
        InvalidArgument,     // a caller passed something the operation cannot use
        Malformed,           // bytes from the wire that do not parse
        TooLarge,            // the packet would exceed its MTU; nothing was sent
        BadSignature,        // a signature did not verify
        KeyConflict,         // an announce names another public key than the one on record
        DecryptionFailed,    // token HMAC or padding did not check out
        NoPrivateKey,        // the operation needs a private key the identity lacks
        UnknownDestination,  // no identity known for the destination hash
        NotRegistered,       // the destination is not one of ours
        LinkClosed,          // the link is not established (or no longer)
        CryptoFailure,       // OpenSSL refused an operation
    };

    explicit Error(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}

    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }

    std::string_view name() const {
        switch (kind_) {
        case Kind::InvalidArgument: return "InvalidArgument";
        case Kind::Malformed: return "Malformed";
        case Kind::TooLarge: return "TooLarge";
        case Kind::BadSignature: return "BadSignature";
        case Kind::KeyConflict: return "KeyConflict";
        case Kind::DecryptionFailed: return "DecryptionFailed";
        case Kind::NoPrivateKey: return "NoPrivateKey";
        case Kind::UnknownDestination: return "UnknownDestination";
        case Kind::NotRegistered: return "NotRegistered";
        case Kind::LinkClosed: return "LinkClosed";
        case Kind::CryptoFailure: return "CryptoFailure";
        }
        throw std::logic_error("unknown rns::Error kind");
    }

    std::string message() const {
        std::string text(name());
        if (!detail_.empty()) text += ": " + detail_;
        return text;
    }

private:
    Kind kind_;
    std::string detail_;
};

template <typename T>
using Result = tl::expected<T, Error>;

using tl::unexpected;

inline unexpected<Error> fail(Error::Kind kind, std::string detail = {}) {
    return unexpected<Error>(Error(kind, std::move(detail)));
}

}  // namespace vesk::rns

#include "rns/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace vesk::rns {

std::uint64_t HashKey::secret() noexcept {
    static const std::uint64_t value = [] {
        std::uint64_t v = 0;
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) {
            v = 0x243F6A8885A308D3ULL;
        }
        return v;
    }();
    return value;
}

}  // namespace vesk::rns

namespace vesk::rns::crypto {
namespace {

struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct MacCtxFree {
    void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};

using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

[[noreturn]] void openssl_broken(const char* what) {
    // These calls only fail on allocation failure or a broken OpenSSL build.
    throw std::runtime_error(std::string("OpenSSL failure: ") + what);
}

// Fetched once: implicit fetches per call cost a global lock in OpenSSL 3.
const EVP_MD* sha256_md() {
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (!md) openssl_broken("SHA256 fetch");
    return md;
}
const EVP_MD* sha512_md() {
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA512", nullptr);
    if (!md) openssl_broken("SHA512 fetch");
    return md;
}
EVP_MAC* hmac_mac() {
    static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!mac) openssl_broken("HMAC fetch");
    return mac;
}
const EVP_CIPHER* aes256_cbc() {
    static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    if (!cipher) openssl_broken("AES-256-CBC fetch");
    return cipher;
}

EVP_MD_CTX* thread_md_ctx() {
    thread_local std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx) openssl_broken("EVP_MD_CTX_new");
    return ctx.get();
}

// The key a thread's cached context was last set up with. A link sends and receives with
// one key, so most calls find it set already and skip the key set-up (HMAC pads, AES key
// schedule); any other key simply replaces it.
class CachedKey {
public:
    CachedKey() = default;
    CachedKey(const CachedKey&) = delete;
    CachedKey& operator=(const CachedKey&) = delete;
    ~CachedKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

    bool matches(ByteView key) const {
        return valid_ && key.size() == size_ &&
               (size_ == 0 || CRYPTO_memcmp(bytes_.data(), key.data(), size_) == 0);
    }
    // Keys too long to remember are used once and leave nothing cached.
    void remember(ByteView key) {
        valid_ = key.size() <= bytes_.size();
        size_ = valid_ ? key.size() : 0;
        if (valid_ && size_ != 0) std::memcpy(bytes_.data(), key.data(), size_);
    }
    void forget() { valid_ = false; }

private:
    std::array<std::uint8_t, 64> bytes_{};
    std::size_t size_ = 0;
    bool valid_ = false;
};

// Per thread: an HMAC-SHA256 context made once (so the digest name is parsed once) and
// re-keyed only when the key changes.
struct HmacState {
    std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx;
    CachedKey key;
};

EVP_MAC_CTX* thread_hmac_ctx(ByteView key) {
    thread_local HmacState state;
    if (!state.ctx) {
        state.ctx.reset(EVP_MAC_CTX_new(hmac_mac()));
        if (!state.ctx) openssl_broken("EVP_MAC_CTX_new");
        char digest_name[] = "SHA256";
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
            OSSL_PARAM_construct_end(),
        };
        if (EVP_MAC_CTX_set_params(state.ctx.get(), params) != 1) openssl_broken("MAC params");
    }
    if (state.key.matches(key)) {
        // Same key: back to the state right after keying.
        if (EVP_MAC_init(state.ctx.get(), nullptr, 0, nullptr) != 1) openssl_broken("MAC init");
        return state.ctx.get();
    }
    state.key.forget();
    // HMAC accepts an empty key; OpenSSL wants a non-null pointer for it.
    static const std::uint8_t empty = 0;
    const std::uint8_t* key_data = key.empty() ? &empty : key.data();
    if (EVP_MAC_init(state.ctx.get(), key_data, key.size(), nullptr) != 1) {
        openssl_broken("MAC init");
    }
    state.key.remember(key);
    return state.ctx.get();
}

// Per thread and direction: an AES-256-CBC context whose key schedule is kept while the key
// stays the same; each call then sets only the IV.
struct CipherState {
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx;
    CachedKey key;
};

EVP_CIPHER_CTX* thread_cipher_ctx(bool encrypt, ByteView key, ByteView iv) {
    thread_local CipherState states[2];
    CipherState& state = states[encrypt ? 1 : 0];
    if (!state.ctx) {
        state.ctx.reset(EVP_CIPHER_CTX_new());
        if (!state.ctx) openssl_broken("EVP_CIPHER_CTX_new");
    }
    const bool same_key = state.key.matches(key);
    const EVP_CIPHER* cipher = same_key ? nullptr : aes256_cbc();
    const std::uint8_t* key_data = same_key ? nullptr : key.data();
    state.key.forget();
    const int done =
        encrypt ? EVP_EncryptInit_ex2(state.ctx.get(), cipher, key_data, iv.data(), nullptr)
                : EVP_DecryptInit_ex2(state.ctx.get(), cipher, key_data, iv.data(), nullptr);
    if (done != 1) openssl_broken(encrypt ? "EncryptInit" : "DecryptInit");
    state.key.remember(key);
    return state.ctx.get();
}

template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, std::initializer_list<ByteView> parts) {
    std::array<std::uint8_t, N> out{};
    EVP_MD_CTX* ctx = thread_md_ctx();
    if (EVP_DigestInit_ex2(ctx, md, nullptr) != 1) openssl_broken("DigestInit");
    for (auto part : parts) {
        if (!part.empty() && EVP_DigestUpdate(ctx, part.data(), part.size()) != 1) {
            openssl_broken("DigestUpdate");
        }
    }
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx, out.data(), &len) != 1 || len != N) openssl_broken("DigestFinal");
    return out;
}

// RAND_bytes unless a test installed its own source.
std::atomic<bool> random_overridden{false};
std::mutex random_mutex;
RandomSource random_override;

// Bumped in every forked child, so that no IV is handed out twice by parent and child.
std::atomic<std::uint64_t> fork_generation{0};

void note_fork() { fork_generation.fetch_add(1, std::memory_order_relaxed); }

struct IvBuffer {
    static constexpr std::size_t size = 1024;  // 64 IVs per generator call
    std::array<std::uint8_t, size> bytes{};
    std::size_t used = size;
    std::uint64_t generation = 0;
};

}  // namespace

Hash sha256(ByteView data) { return digest<32>(sha256_md(), {data}); }

Hash sha256(std::initializer_list<ByteView> parts) { return digest<32>(sha256_md(), parts); }

std::array<std::uint8_t, 64> sha512(ByteView data) { return digest<64>(sha512_md(), {data}); }

TruncatedHash truncated_hash(ByteView data) {
    return take<truncated_hash_length>(view(sha256(data)));
}

Hash hmac_sha256(ByteView key, ByteView data) { return hmac_sha256(key, {data}); }

Hash hmac_sha256(ByteView key, std::initializer_list<ByteView> parts) {
    EVP_MAC_CTX* ctx = thread_hmac_ctx(key);
    for (auto part : parts) {
        if (!part.empty() && EVP_MAC_update(ctx, part.data(), part.size()) != 1) {
            openssl_broken("MAC update");
        }
    }
    Hash out{};
    std::size_t len = 0;
    if (EVP_MAC_final(ctx, out.data(), &len, out.size()) != 1 || len != out.size()) {
        openssl_broken("MAC final");
    }
    return out;
}

Bytes hkdf(std::size_t length, ByteView ikm, ByteView salt, ByteView info) {
    if (length == 0 || length > 255 * hash_length) {
        throw std::invalid_argument("HKDF length out of range");
    }
    static const std::array<std::uint8_t, hash_length> zero_salt{};
    Hash prk = hmac_sha256(salt.empty() ? view(zero_salt) : salt, ikm);
    Bytes out;
    out.reserve(length);
    Hash block{};
    for (std::uint8_t i = 1; out.size() < length; ++i) {
        ByteView previous = i == 1 ? ByteView{} : view(block);
        block = hmac_sha256(view(prk), {previous, info, ByteView(&i, 1)});
        std::size_t n = std::min(block.size(), length - out.size());
        out.insert(out.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
    }
    return out;
}

void aes256_cbc_encrypt(ByteView key, ByteView iv, ByteView plaintext, Bytes& out) {
    if (key.size() != 32 || iv.size() != 16) throw std::invalid_argument("AES key or IV size");
    EVP_CIPHER_CTX* ctx = thread_cipher_ctx(true, key, iv);
    std::size_t start = out.size();
    out.resize(start + (plaintext.size() / 16 + 1) * 16);
    int written = 0;
    int final_len = 0;
    if (EVP_EncryptUpdate(ctx, out.data() + start, &written, plaintext.data(),
                          static_cast<int>(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx, out.data() + start + written, &final_len) != 1) {
        openssl_broken("Encrypt");
    }
    out.resize(start + static_cast<std::size_t>(written + final_len));
}

Result<void> aes256_cbc_decrypt(ByteView key, ByteView iv, ByteView ciphertext, Bytes& out) {
    if (key.size() != 32 || iv.size() != 16) throw std::invalid_argument("AES key or IV size");
    if (ciphertext.empty() || ciphertext.size() % 16 != 0) {
        return fail(Error::Kind::DecryptionFailed, "ciphertext length");
    }
    EVP_CIPHER_CTX* ctx = thread_cipher_ctx(false, key, iv);
    std::size_t start = out.size();
    out.resize(start + ciphertext.size() + 16);
    int written = 0;
    int final_len = 0;
    if (EVP_DecryptUpdate(ctx, out.data() + start, &written, ciphertext.data(),
                          static_cast<int>(ciphertext.size())) != 1) {
        out.resize(start);
        return fail(Error::Kind::DecryptionFailed, "decrypt");
    }
    if (EVP_DecryptFinal_ex(ctx, out.data() + start + written, &final_len) != 1) {
        out.resize(start);
        return fail(Error::Kind::DecryptionFailed, "padding");
    }
    out.resize(start + static_cast<std::size_t>(written + final_len));
    return {};
}

struct X25519PrivateKey::Key {
    PkeyPtr pkey;
};

Result<X25519PrivateKey> X25519PrivateKey::from_bytes(const X25519Key& private_key) {
    PkeyPtr pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(),
                                              private_key.size()));
    if (!pkey) return fail(Error::Kind::CryptoFailure, "X25519 private key");
    X25519PrivateKey key;
    std::size_t len = key.public_.size();
    if (EVP_PKEY_get_raw_public_key(pkey.get(), key.public_.data(), &len) != 1 || len != 32) {
        return fail(Error::Kind::CryptoFailure, "X25519 public key");
    }
    key.private_ = private_key;
    key.key_ = std::make_shared<Key>(Key{std::move(pkey)});
    return key;
}

X25519PrivateKey X25519PrivateKey::generate() {
    auto key = from_bytes(random_array<32>());
    if (!key) openssl_broken("X25519 key generation");
    return std::move(*key);
}

Result<X25519Key> X25519PrivateKey::exchange(const X25519Key& peer_public) const {
    PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(),
                                             peer_public.size()));
    if (!peer) return fail(Error::Kind::CryptoFailure, "X25519 peer key");
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key_->pkey.get(), nullptr));
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
        EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) {
        return fail(Error::Kind::CryptoFailure, "X25519 derive");
    }
    X25519Key shared{};
    std::size_t len = shared.size();
    if (EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1 || len != shared.size()) {
        return fail(Error::Kind::CryptoFailure, "X25519 low-order peer key");
    }
    std::uint8_t any = 0;
    for (auto b : shared) any |= b;
    if (any == 0) return fail(Error::Kind::CryptoFailure, "X25519 low-order peer key");
    return shared;
}

struct Ed25519PrivateKey::Key {
    PkeyPtr pkey;
};

Result<Ed25519PrivateKey> Ed25519PrivateKey::from_seed(const std::array<std::uint8_t, 32>& seed) {
    PkeyPtr pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
    if (!pkey) return fail(Error::Kind::CryptoFailure, "Ed25519 private key");
    Ed25519PrivateKey key;
    std::size_t len = key.public_.size();
    if (EVP_PKEY_get_raw_public_key(pkey.get(), key.public_.data(), &len) != 1 || len != 32) {
        return fail(Error::Kind::CryptoFailure, "Ed25519 public key");
    }
    key.seed_ = seed;
    key.key_ = std::make_shared<Key>(Key{std::move(pkey)});
    return key;
}

Signature Ed25519PrivateKey::sign(ByteView message) const {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_->pkey.get()) != 1) {
        openssl_broken("DigestSignInit");
    }
    Signature signature{};
    std::size_t len = signature.size();
    static const std::uint8_t empty = 0;
    if (EVP_DigestSign(ctx.get(), signature.data(), &len, message.empty() ? &empty : message.data(),
                       message.size()) != 1 ||
        len != signature.size()) {
        openssl_broken("DigestSign");
    }
    return signature;
}

bool ed25519_verify(const std::array<std::uint8_t, 32>& public_key, ByteView message,
                    ByteView signature) {
    if (signature.size() != signature_length) return false;
    PkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(),
                                             public_key.size()));
    if (!pkey) return false;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
        return false;
    }
    static const std::uint8_t empty = 0;
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                            message.empty() ? &empty : message.data(), message.size()) == 1;
}

void random_bytes(std::span<std::uint8_t> out) {
    if (out.empty()) return;
    if (random_overridden.load(std::memory_order_acquire)) {
        std::scoped_lock lock(random_mutex);
        if (random_override) {
            random_override(out);
            return;
        }
    }
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) openssl_broken("RAND_bytes");
}

Token::Iv random_iv() {
    Token::Iv iv{};
    if (random_overridden.load(std::memory_order_acquire)) {
        random_bytes(iv);
        return iv;
    }
    static const bool fork_handler = ::pthread_atfork(nullptr, nullptr, note_fork) == 0;
    thread_local IvBuffer buffer;
    const std::uint64_t generation = fork_generation.load(std::memory_order_relaxed);
    if (!fork_handler || buffer.generation != generation) buffer.used = IvBuffer::size;
    if (buffer.used + iv.size() > IvBuffer::size) {
        if (RAND_bytes(buffer.bytes.data(), static_cast<int>(buffer.bytes.size())) != 1) {
            openssl_broken("RAND_bytes");
        }
        buffer.used = 0;
        buffer.generation = generation;
    }
    std::memcpy(iv.data(), buffer.bytes.data() + buffer.used, iv.size());
    buffer.used += iv.size();
    return iv;
}

ScopedRandomSource::ScopedRandomSource(RandomSource source) {
    std::scoped_lock lock(random_mutex);
    random_override = std::move(source);
    random_overridden.store(true, std::memory_order_release);
}

ScopedRandomSource::~ScopedRandomSource() {
    std::scoped_lock lock(random_mutex);
    random_override = nullptr;
    random_overridden.store(false, std::memory_order_release);
}

Result<Token> Token::from_key(ByteView key) {
    if (key.size() != derived_key_length) {
        return fail(Error::Kind::InvalidArgument, "token key must be 64 bytes");
    }
    return Token(take<derived_key_length>(key));
}

Bytes Token::encrypt(ByteView plaintext) const {
    Bytes out;
    out.reserve(encrypted_size(plaintext.size()));
    encrypt(plaintext, random_iv(), out);
    return out;
}

void Token::encrypt(ByteView plaintext, const Iv& iv, Bytes& out) const {
    std::size_t start = out.size();
    out.insert(out.end(), iv.begin(), iv.end());
    aes256_cbc_encrypt(aes_key(), view(iv), plaintext, out);
    Hash mac = hmac_sha256(hmac_key(), ByteView(out.data() + start, out.size() - start));
    out.insert(out.end(), mac.begin(), mac.end());
}

Result<Bytes> Token::decrypt(ByteView token) const {
    Bytes out;
    auto done = decrypt(token, out);
    if (!done) return unexpected(done.error());
    return out;
}

Result<void> Token::decrypt(ByteView token, Bytes& out) const {
    // IV (16) + at least one cipher block (16) + HMAC (32).
    if (token.size() < 64 || (token.size() - 48) % 16 != 0) {
        return fail(Error::Kind::DecryptionFailed, "token length");
    }
    ByteView signed_part = token.first(token.size() - 32);
    Hash expected = hmac_sha256(hmac_key(), signed_part);
    if (CRYPTO_memcmp(expected.data(), token.data() + signed_part.size(), 32) != 0) {
        return fail(Error::Kind::DecryptionFailed, "HMAC mismatch");
    }
    return aes256_cbc_decrypt(aes_key(), token.first(16), token.subspan(16, token.size() - 48),
                              out);
}

}  // namespace vesk::rns::crypto

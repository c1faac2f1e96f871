/*
 * Wraps OpenSSL hashing, key derivation, AES-CBC, key agreement, signatures and randomness, and
 * combines some of them into encrypted, authenticated tokens. Token encryption lays down the IV,
 * appends the cipher text, then the MAC over both; decryption checks that MAC before the cipher
 * runs. AES contexts and IV buffers are kept per thread, so those paths take no lock, while a
 * random source installed for tests is shared by the process under a mutex. Bad input from a peer
 * comes back as an error or false, whereas a wrong size passed by the caller to AES or HKDF, or a
 * failing OpenSSL setup, mostly throws.
 */
#include "rns/crypto.h"

// SHA-256 and HMAC use OpenSSL's plain SHA-256 functions, deprecated in OpenSSL 3 but built
// into it: the EVP layer's dispatch, and for HMAC its context copies on every call, add a tenth
// to a third to the hashing of each packet.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace vesk::rns {

// The first call draws the value under the thread-safe initialisation of a local static and later
// calls return the same one, so what derives from it agrees within a process but need not agree
// between runs. It asks OpenSSL directly, so a ScopedRandomSource has no influence on it.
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

// These deleters let unique_ptr release OpenSSL objects on each early return and on exceptions, so
// the functions below need no cleanup code of their own.
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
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
const EVP_CIPHER* aes256_cbc() {
    // The pointer is shared by all threads and kept until the process ends. A failed fetch is not
    // retried: the null stays in the static and each later call throws again.
    static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    if (!cipher) openssl_broken("AES-256-CBC fetch");
    return cipher;
}

// State is an opaque byte array so that the header needs no OpenSSL types; these checks stop the
// build if the real context would no longer fit in it.
static_assert(sizeof(SHA256_CTX) <= sizeof(HmacSha256::State::bytes));
static_assert(alignof(SHA256_CTX) <= alignof(HmacSha256::State));

// Returns a working copy, so finishing a hash never alters the stored state and one HmacSha256 can
// serve many MACs.
SHA256_CTX sha256_state(const HmacSha256::State& state) {
    SHA256_CTX ctx;
    std::memcpy(&ctx, state.bytes.data(), sizeof ctx);
    return ctx;
}

// Nothing marks where one part ends, so the digest depends only on the joined bytes: "ab" then "c"
// hashes like "a" then "bc". Callers that need the boundaries must encode them.
void sha256_update(SHA256_CTX& ctx, std::initializer_list<ByteView> parts) {
    for (auto part : parts) {
        // An empty view may carry a null pointer, which is kept away from OpenSSL here.
        if (!part.empty()) SHA256_Update(&ctx, part.data(), part.size());
    }
}

// The key a thread's cached cipher context was last set up with. A link sends and receives
// with one key, so most calls find it set already and skip the key schedule; any other key
// simply replaces it.
class CachedKey {
public:
    CachedKey() = default;
    // Not copyable, so the key bytes held here stay in one place, which the destructor wipes.
    CachedKey(const CachedKey&) = delete;
    CachedKey& operator=(const CachedKey&) = delete;
    ~CachedKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

    // The size is tested first because the comparison reads 32 bytes from `key`. CRYPTO_memcmp
    // takes the same time wherever the bytes differ.
    bool matches(ByteView key) const {
        return valid_ && key.size() == bytes_.size() &&
               CRYPTO_memcmp(bytes_.data(), key.data(), bytes_.size()) == 0;
    }
    // A key that is not 32 bytes long leaves the cache invalid, so the next call sets up the
    // context again.
    void remember(ByteView key) {
        valid_ = key.size() == bytes_.size();
        if (valid_) std::memcpy(bytes_.data(), key.data(), bytes_.size());
    }
    void forget() { valid_ = false; }

private:
    std::array<std::uint8_t, 32> bytes_{};
    bool valid_ = false;
};

// Per thread and direction: an AES-256-CBC context, unpadded, whose key schedule is kept while
// the key stays the same. Setting a fresh IV through OpenSSL costs more than decrypting a whole
// packet, so the context never gets one after keying: it keeps chaining from the last block it
// saw (`chain`), and each call folds (IV xor chain) into its first block instead, which gives
// the same cipher text and plain text as a context started on the IV.
struct CipherState {
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx;
    CachedKey key;
    // Must equal the last cipher text block the context has processed, or zero right after keying.
    // If the two drift apart, the first block of the next message comes out wrong.
    std::array<std::uint8_t, 16> chain{};
};

// Returns the calling thread's context for one direction, keyed with `key`. The caller must store
// the new last cipher text block in `chain` after each successful update, or call key.forget()
// after a failed one. The two directions have separate states because an OpenSSL context is set up
// either to encrypt or to decrypt.
CipherState& thread_cipher(bool encrypt, ByteView key) {
    thread_local CipherState states[2];
    CipherState& state = states[encrypt ? 1 : 0];
    if (state.key.matches(key)) return state;
    if (!state.ctx) {
        state.ctx.reset(EVP_CIPHER_CTX_new());
        if (!state.ctx) openssl_broken("EVP_CIPHER_CTX_new");
    }
    // Forgotten before the setup starts: if a step below throws, the half-prepared context is not
    // taken for a keyed one on the next call.
    state.key.forget();
    // The zero block is also passed as the IV below, so the context and `chain` start out equal.
    state.chain = {};
    const int done = encrypt ? EVP_EncryptInit_ex2(state.ctx.get(), aes256_cbc(), key.data(),
                                                   state.chain.data(), nullptr)
                             : EVP_DecryptInit_ex2(state.ctx.get(), aes256_cbc(), key.data(),
                                                   state.chain.data(), nullptr);
    if (done != 1) openssl_broken(encrypt ? "EncryptInit" : "DecryptInit");
    // Padding is ours: whole blocks go in and come out at once, so `chain` stays exact.
    if (EVP_CIPHER_CTX_set_padding(state.ctx.get(), 0) != 1) openssl_broken("set_padding");
    state.key.remember(key);
    return state;
}

// When encrypting, the context computes E(x ^ chain), so feeding it x = P ^ iv ^ chain yields E(P
// ^ iv). When decrypting, it returns D(C) ^ chain, and the same xor afterwards leaves D(C) ^ iv.
// Hence encryption folds before the update and decryption after it, and only the first block needs
// it, since later blocks chain on cipher text within the message.
void fold_iv(std::uint8_t* block, ByteView iv, const std::array<std::uint8_t, 16>& chain) {
    for (std::size_t i = 0; i < 16; ++i) block[i] ^= iv[i] ^ chain[i];
}

// RAND_bytes unless a test installed its own source.
std::atomic<bool> random_overridden{false};
// Guards random_override. The atomic flag beside it lets normal calls skip this lock.
std::mutex random_mutex;
RandomSource random_override;

// Bumped in every forked child, so that no IV is handed out twice by parent and child.
std::atomic<std::uint64_t> fork_generation{0};

// Runs in the child on the thread that called fork, the only one that exists there, so relaxed
// ordering is enough.
void note_fork() { fork_generation.fetch_add(1, std::memory_order_relaxed); }

// The generator's fixed cost per call (about 2 µs) is paid once per 256 IVs. On the heap, made
// on first use: only threads that send link data hold one.
struct IvBuffer {
    static constexpr std::size_t size = 4096;
    std::array<std::uint8_t, size> bytes{};
    // Starts at the end, which reads as used up, so the first request fills the buffer.
    std::size_t used = size;
    // The value of fork_generation when the bytes were drawn; a different current value means they
    // were inherited from the parent.
    std::uint64_t generation = 0;
};

}  // namespace

// The braces select the initializer_list overload; without them this function would call itself.
Hash sha256(ByteView data) { return sha256({data}); }

Hash sha256(std::initializer_list<ByteView> parts) {
    SHA256_CTX ctx;
    SHA256_Init(&ctx);
    sha256_update(ctx, parts);
    Hash out{};
    SHA256_Final(out.data(), &ctx);
    return out;
}

std::array<std::uint8_t, 64> sha512(ByteView data) {
    std::array<std::uint8_t, 64> out{};
    SHA512(data.data(), data.size(), out.data());
    return out;
}

TruncatedHash truncated_hash(ByteView data) {
    return take<truncated_hash_length>(view(sha256(data)));
}

HmacSha256::HmacSha256(ByteView key) {
    // RFC 2104: a key longer than the block is hashed first; the pads are the key xor 0x36 and
    // xor 0x5c, zero-filled to the 64-byte block.
    std::array<std::uint8_t, 64> block{};
    // For example, a 100-byte key becomes its 32-byte hash followed by 32 zero bytes, while a
    // 64-byte key is used as it is.
    if (key.size() > block.size()) {
        const Hash hashed = sha256(key);
        std::memcpy(block.data(), hashed.data(), hashed.size());
    } else if (!key.empty()) {
        std::memcpy(block.data(), key.data(), key.size());
    }
    // Hashes exactly one 64-byte block, so the saved state has no partial block pending. It also
    // carries the byte count, which makes the final length padding come out right when mac()
    // resumes from it. The temporaries hold key material and are wiped at once.
    auto keyed = [&block](std::uint8_t pad, State& state) {
        std::array<std::uint8_t, 64> padded{};
        for (std::size_t i = 0; i < block.size(); ++i) padded[i] = block[i] ^ pad;
        SHA256_CTX ctx;
        SHA256_Init(&ctx);
        SHA256_Update(&ctx, padded.data(), padded.size());
        std::memcpy(state.bytes.data(), &ctx, sizeof ctx);
        OPENSSL_cleanse(&ctx, sizeof ctx);
        OPENSSL_cleanse(padded.data(), padded.size());
    };
    keyed(0x36, inner_);
    keyed(0x5c, outer_);
    OPENSSL_cleanse(block.data(), block.size());
}

HmacSha256::~HmacSha256() {
    OPENSSL_cleanse(inner_.bytes.data(), inner_.bytes.size());
    OPENSSL_cleanse(outer_.bytes.data(), outer_.bytes.size());
}

// Resumes the inner state over the message, then the outer state over that digest, which gives
// H(outer pad, H(inner pad, message)) without touching the key again. `out` is written only in the
// last step and needs room for 32 bytes.
void HmacSha256::mac(std::initializer_list<ByteView> parts, std::uint8_t* out) const {
    SHA256_CTX ctx = sha256_state(inner_);
    sha256_update(ctx, parts);
    std::uint8_t inner_digest[hash_length];
    SHA256_Final(inner_digest, &ctx);
    ctx = sha256_state(outer_);
    SHA256_Update(&ctx, inner_digest, sizeof inner_digest);
    SHA256_Final(out, &ctx);
}

Hash HmacSha256::mac(std::initializer_list<ByteView> parts) const {
    Hash out{};
    mac(parts, out.data());
    return out;
}

Hash hmac_sha256(ByteView key, ByteView data) { return hmac_sha256(key, {data}); }

Hash hmac_sha256(ByteView key, std::initializer_list<ByteView> parts) {
    return HmacSha256(key).mac(parts);
}

Bytes hkdf(std::size_t length, ByteView ikm, ByteView salt, ByteView info) {
    // The block counter is a single byte starting at 1, so at most 255 blocks of 32 bytes, 8160
    // bytes, can be produced.
    if (length == 0 || length > 255 * hash_length) {
        throw std::invalid_argument("HKDF length out of range");
    }
    static const std::array<std::uint8_t, hash_length> zero_salt{};
    Hash prk = hmac_sha256(salt.empty() ? view(zero_salt) : salt, ikm);
    // One keyed object serves all rounds, so the pads are hashed once, and the extracted key can
    // be wiped before the loop.
    const HmacSha256 expand(view(prk));
    OPENSSL_cleanse(prk.data(), prk.size());
    Bytes out;
    out.reserve(length);
    Hash block{};
    for (std::uint8_t i = 1; out.size() < length; ++i) {
        ByteView previous = i == 1 ? ByteView{} : view(block);
        // `previous` views `block`, which is fine because mac() returns a new array that is
        // assigned only after hashing. Each full block feeds the next round even when just part of
        // it is output: a length of 40 takes 32 bytes from round 1 and 8 from round 2.
        block = expand.mac({previous, info, ByteView(&i, 1)});
        std::size_t n = std::min(block.size(), length - out.size());
        out.insert(out.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
    }
    return out;
}

// `plaintext` must not point into `out`, which grows and may move while the text is copied.
void aes256_cbc_encrypt(ByteView key, ByteView iv, ByteView plaintext, Bytes& out) {
    if (key.size() != 32 || iv.size() != 16) throw std::invalid_argument("AES key or IV size");
    const std::size_t start = out.size();
    // Padding is added even to whole blocks: 20 bytes give 32 with a pad of 12, 16 bytes give 32
    // with a pad of 16, and empty input gives one block of 16.
    const std::size_t padded = (plaintext.size() / 16 + 1) * 16;
    const auto pad = static_cast<std::uint8_t>(padded - plaintext.size());
    // The plain text and its PKCS#7 padding go into `out`, to be encrypted there in place.
    out.insert(out.end(), plaintext.begin(), plaintext.end());
    out.insert(out.end(), std::size_t{pad}, pad);
    std::uint8_t* blocks = out.data() + start;
    CipherState& state = thread_cipher(true, key);
    fold_iv(blocks, iv, state.chain);
    int written = 0;
    if (EVP_EncryptUpdate(state.ctx.get(), blocks, &written, blocks, static_cast<int>(padded)) !=
            1 ||
        static_cast<std::size_t>(written) != padded) {
        // After a failure the context's position is unknown, so the next call has to key it afresh
        // and reset `chain`.
        state.key.forget();
        out.resize(start);  // no plain text left behind
        openssl_broken("Encrypt");
    }
    // The context will chain its next message from this cipher text block.
    std::memcpy(state.chain.data(), blocks + padded - 16, 16);
}

// Input that is empty or not a multiple of 16 is refused before the context is touched, so the
// cached state stays in step. `ciphertext` must not point into `out`, whose resize may move the
// data.
Result<void> aes256_cbc_decrypt(ByteView key, ByteView iv, ByteView ciphertext, Bytes& out) {
    if (key.size() != 32 || iv.size() != 16) throw std::invalid_argument("AES key or IV size");
    if (ciphertext.empty() || ciphertext.size() % 16 != 0) {
        return fail(Error::Kind::DecryptionFailed, "ciphertext length");
    }
    CipherState& state = thread_cipher(false, key);
    std::array<std::uint8_t, 16> last{};
    std::memcpy(last.data(), ciphertext.data() + ciphertext.size() - 16, 16);
    const std::size_t start = out.size();
    out.resize(start + ciphertext.size());
    std::uint8_t* plain = out.data() + start;
    int written = 0;
    // With OpenSSL's own padding off, the update releases the last block too, so the full length
    // is expected back.
    if (EVP_DecryptUpdate(state.ctx.get(), plain, &written, ciphertext.data(),
                          static_cast<int>(ciphertext.size())) != 1 ||
        static_cast<std::size_t>(written) != ciphertext.size()) {
        state.key.forget();
        out.resize(start);
        return fail(Error::Kind::DecryptionFailed, "decrypt");
    }
    fold_iv(plain, iv, state.chain);
    // Done before the padding check because the context has already moved past this message; a
    // rejected padding must still leave `chain` in step with it.
    state.chain = last;
    // The last byte gives the pad length, and that many final bytes must all equal it. For 32
    // bytes ending in twelve bytes of value 12, 20 bytes remain. The limit of 16 keeps the loop
    // inside the last block.
    const std::uint8_t pad = plain[ciphertext.size() - 1];
    bool padding_ok = pad >= 1 && pad <= 16;
    for (std::size_t i = 1; padding_ok && i <= pad; ++i) {
        padding_ok = plain[ciphertext.size() - i] == pad;
    }
    if (!padding_ok) {
        out.resize(start);
        return fail(Error::Kind::DecryptionFailed, "padding");
    }
    out.resize(start + ciphertext.size() - pad);
    return {};
}

struct X25519PrivateKey::Key {
    PkeyPtr pkey;
};

// Derives the public key from the private one, so the two stored halves always match. The parsed
// OpenSSL key is kept for later exchanges, which saves parsing it each time.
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
    // Goes through random_bytes(), so a ScopedRandomSource makes generated keys repeatable.
    // Clamping lets any 32 bytes serve as a private key, so a failure here is treated as an
    // OpenSSL fault.
    auto key = from_bytes(random_array<32>());
    if (!key) openssl_broken("X25519 key generation");
    return std::move(*key);
}

Result<X25519Key> X25519PrivateKey::exchange(const X25519Key& peer_public) const {
    PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(),
                                             peer_public.size()));
    if (!peer) return fail(Error::Kind::CryptoFailure, "X25519 peer key");
    // The context is new for each call and only the parsed key is shared, so concurrent exchanges
    // do not meet in mutable state.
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
    // Catches an all-zero secret even when the derivation reported success. All bytes are combined
    // before the test, so the time taken does not depend on where a nonzero byte sits.
    std::uint8_t any = 0;
    for (auto b : shared) any |= b;
    if (any == 0) return fail(Error::Kind::CryptoFailure, "X25519 low-order peer key");
    return shared;
}

struct Ed25519PrivateKey::Key {
    PkeyPtr pkey;
};

// Mirrors X25519PrivateKey::from_bytes: the public key is computed from the seed and cannot
// disagree with it.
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
    // The digest argument is null because Ed25519 does its own hashing and OpenSSL accepts no
    // separate digest for it.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_->pkey.get()) != 1) {
        openssl_broken("DigestSignInit");
    }
    Signature signature{};
    std::size_t len = signature.size();
    // Gives OpenSSL a valid pointer for an empty message; the length is then 0, so the byte is not
    // read.
    static const std::uint8_t empty = 0;
    if (EVP_DigestSign(ctx.get(), signature.data(), &len, message.empty() ? &empty : message.data(),
                       message.size()) != 1 ||
        len != signature.size()) {
        openssl_broken("DigestSign");
    }
    return signature;
}

// A wrong signature length, an unusable key, a failed setup and a mismatch all give false, so
// callers cannot tell them apart.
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
    // OpenSSL may return a negative value on errors, so only exactly 1 counts as valid.
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                            message.empty() ? &empty : message.data(), message.size()) == 1;
}

// The flag is read first so that normal calls take no lock. The source is tested again under the
// lock because it may have been removed in between, in which case OpenSSL supplies the bytes. The
// source runs with the lock held and must not call back into this function.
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
    // Registered once per process. If registration fails, forks cannot be noticed, and the check
    // below then discards the buffer on each call.
    static const bool fork_handler = ::pthread_atfork(nullptr, nullptr, note_fork) == 0;
    thread_local const std::unique_ptr<IvBuffer> buffered = std::make_unique<IvBuffer>();
    IvBuffer& buffer = *buffered;
    const std::uint64_t generation = fork_generation.load(std::memory_order_relaxed);
    if (!fork_handler || buffer.generation != generation) buffer.used = IvBuffer::size;
    // With 16-byte IVs, the one at offset 4080 still fits and ends the buffer; the next call finds
    // 4096 and refills.
    if (buffer.used + iv.size() > IvBuffer::size) {
        if (RAND_bytes(buffer.bytes.data(), static_cast<int>(buffer.bytes.size())) != 1) {
            openssl_broken("RAND_bytes");
        }
        // Set only after the generator succeeded. If it throws, the buffer still counts as used up
        // and no old bytes are handed out again.
        buffer.used = 0;
        buffer.generation = generation;
    }
    std::memcpy(iv.data(), buffer.bytes.data() + buffer.used, iv.size());
    buffer.used += iv.size();
    return iv;
}

ScopedRandomSource::ScopedRandomSource(RandomSource source) {
    std::scoped_lock lock(random_mutex);
    // Stored before the flag is raised, so a thread that sees the flag finds the source in place.
    random_override = std::move(source);
    random_overridden.store(true, std::memory_order_release);
}

// Clears the source instead of restoring an earlier one, so these objects are not meant to nest.
ScopedRandomSource::~ScopedRandomSource() {
    std::scoped_lock lock(random_mutex);
    random_override = nullptr;
    random_overridden.store(false, std::memory_order_release);
}

Token::Token(const Key& key) : hmac_(ByteView(key.data(), 32)) {
    std::memcpy(aes_key_.data(), key.data() + 32, aes_key_.size());
}

Token::~Token() { OPENSSL_cleanse(aes_key_.data(), aes_key_.size()); }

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

// `iv` should be fresh for each token under the same key, as random_iv() provides. A 20-byte
// plaintext appends 16 + 32 + 32 = 80 bytes.
void Token::encrypt(ByteView plaintext, const Iv& iv, Bytes& out) const {
    const std::size_t start = out.size();
    out.reserve(start + encrypted_size(plaintext.size()));
    out.insert(out.end(), iv.begin(), iv.end());
    aes256_cbc_encrypt(view(aes_key_), view(iv), plaintext, out);
    const std::size_t signed_size = out.size() - start;
    out.resize(out.size() + hash_length);
    // The MAC covers only what this call appended, so bytes already in `out`, such as a packet
    // header, are not authenticated. The pointers are taken after the resize, which may have moved
    // the buffer.
    hmac_.mac({ByteView(out.data() + start, signed_size)}, out.data() + start + signed_size);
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
    const Hash expected = hmac_.mac({signed_part});
    // Checked before decrypting, so altered tokens never reach the padding check, and compared in
    // constant time so that timing does not show how many bytes matched.
    if (CRYPTO_memcmp(expected.data(), token.data() + signed_part.size(), 32) != 0) {
        return fail(Error::Kind::DecryptionFailed, "HMAC mismatch");
    }
    // For an 80-byte token this passes bytes 0 to 15 as the IV and the 32 bytes from offset 16 as
    // cipher text.
    return aes256_cbc_decrypt(view(aes_key_), token.first(16), token.subspan(16, token.size() - 48),
                              out);
}

}  // namespace vesk::rns::crypto

#include "network/repeater/repeater_ota.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "core/log.h"
#include "core/runtime.h"
#include "core/utf8.h"
#include "sys/unique_fd.h"

namespace vesk::network {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

const core::Logger logger{"network::repeater_ota"};

// A whole file's bytes, or the operating system's error text. Stops with a "too large" error
// once more than `max_size` bytes arrive (the file may grow after it was measured).
struct ReadOutcome {
    Bytes data;
    std::string error;
    bool too_large = false;
};

// Only a regular file is read: a FIFO would hold the start until a writer came, a device such
// as /dev/zero would give bytes without end. O_NONBLOCK keeps the open of a FIFO from waiting;
// the type is checked on the opened descriptor, so a swap after a look cannot slip past.
ReadOutcome read_whole(const fs::path& path, std::uint64_t max_size) {
    ReadOutcome outcome;
    sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        outcome.error = std::strerror(errno);
        return outcome;
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        outcome.error = std::strerror(errno);
        return outcome;
    }
    if (S_ISDIR(info.st_mode)) {
        outcome.error = std::strerror(EISDIR);
        return outcome;
    }
    if (!S_ISREG(info.st_mode)) {
        outcome.error = "not a regular file";
        return outcome;
    }
    if (static_cast<std::uint64_t>(info.st_size) > max_size) {
        outcome.too_large = true;
        return outcome;
    }
    outcome.data.reserve(static_cast<std::size_t>(info.st_size));
    std::uint8_t buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            outcome.error = std::strerror(errno);
            return outcome;
        }
        if (n == 0) return outcome;
        if (outcome.data.size() + static_cast<std::uint64_t>(n) > max_size) {
            outcome.too_large = true;
            return outcome;
        }
        outcome.data.insert(outcome.data.end(), buffer, buffer + n);
    }
}

std::array<std::uint8_t, 32> sha256_of(ByteView data) {
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != digest.size()) {
        throw std::runtime_error("SHA-256 unavailable");
    }
    return digest;
}

// A manifest member counts only as a JSON integer of zero or more; anything else is 0.
std::uint64_t manifest_number(const nlohmann::json& manifest, const char* key) {
    if (!manifest.is_object()) return 0;
    auto it = manifest.find(key);
    if (it == manifest.end()) return 0;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(it->get<std::int64_t>());  // "-0"
    }
    return 0;
}

}  // namespace

std::string FirmwareImage::version() const { return fmt::format("{}.{}.{}", major, minor, patch); }

Result<FirmwareImage, std::string> read_firmware(const fs::path& directory,
                                                 std::uint64_t max_size) {
    const auto image_path = directory / "firmware.bin";
    struct stat info {};
    if (::stat(image_path.c_str(), &info) != 0) {
        return unexpected(fmt::format("Firmware binary not found: {}", image_path.string()));
    }
    // Measured before reading, so an oversized image is refused without loading it.
    if (S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_size) > max_size) {
        return unexpected(fmt::format("Firmware binary too large: {} bytes (at most {} bytes)",
                                      info.st_size, max_size));
    }
    auto image = read_whole(image_path, max_size);
    if (image.too_large) {
        return unexpected(fmt::format("Firmware binary too large: more than {} bytes", max_size));
    }
    if (!image.error.empty())
        return unexpected(fmt::format("Failed to read firmware: {}", image.error));

    FirmwareImage firmware;
    firmware.sha256 = sha256_of(image.data);
    firmware.data = std::move(image.data);

    const auto manifest_path = directory / "manifest.json";
    if (::stat(manifest_path.c_str(), &info) != 0) return firmware;  // version 0.0.0

    auto manifest = read_whole(manifest_path, max_manifest_size);
    if (manifest.too_large)
        return unexpected(std::string("Failed to read manifest: file too large"));
    if (!manifest.error.empty()) {
        return unexpected(fmt::format("Failed to read manifest: {}", manifest.error));
    }
    std::string_view text = core::as_text(manifest.data);
    if (!core::valid_utf8(text)) {
        return unexpected(
            std::string("Failed to read manifest: stream did not contain valid UTF-8"));
    }
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& error) {
        return unexpected(fmt::format("Invalid manifest: {}", error.what()));
    }
    // Kept to the width of each field: a major of 300 becomes 44.
    firmware.major = static_cast<std::uint8_t>(manifest_number(document, "major"));
    firmware.minor = static_cast<std::uint8_t>(manifest_number(document, "minor"));
    firmware.patch = static_cast<std::uint16_t>(manifest_number(document, "patch"));
    return firmware;
}

asio::awaitable<FirmwareSlot::ReadGuard> FirmwareSlot::read() {
    auto held = co_await lock_.read();
    co_return ReadGuard(std::move(held), image_);
}

asio::awaitable<void> FirmwareSlot::replace(FirmwareImage image) {
    auto held = co_await lock_.write();
    image_ = std::move(image);
}

asio::awaitable<Result<void, std::string>> RepeaterOtaServer::load_from_file(fs::path directory) {
    auto job = [directory] { return read_firmware(directory); };
    auto reading = core::run_blocking(job);
    auto loaded = co_await std::move(reading);
    if (!loaded) co_return unexpected(std::move(loaded.error()));
    const auto& digest = loaded->sha256;
    logger.info(
        "[OTA Server] Loaded firmware v{}.{}.{} ({} bytes, SHA256: {:02x}{:02x}{:02x}{:02x}...)",
        loaded->major, loaded->minor, loaded->patch, loaded->data.size(), digest[0], digest[1],
        digest[2], digest[3]);
    auto replacing = firmware_->replace(std::move(*loaded));
    co_await std::move(replacing);
    co_return Result<void, std::string>{};
}

}  // namespace vesk::network

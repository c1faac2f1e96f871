#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/async_rwlock.h"
#include "core/bytes.h"
#include "core/result.h"

namespace vesk::network {

// The largest image a repeater is offered: 16 MiB, the largest flash a repeater board carries,
// and so far below the 4 GiB that the protocol's 32-bit size could describe. The node holds the
// image in memory whole.
inline constexpr std::uint64_t max_firmware_size = 16 * 1024 * 1024;
// A manifest holds three numbers; anything near this is no manifest.
inline constexpr std::uint64_t max_manifest_size = 64 * 1024;

// One loaded firmware image with its version and digest. A plain record.
struct FirmwareImage {
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
    std::uint16_t patch = 0;
    std::array<std::uint8_t, 32> sha256{};  // of `data`
    Bytes data;                             // the whole of "firmware.bin"

    // "major.minor.patch" in decimal.
    std::string version() const;
};

// Reads "firmware.bin" (whole) and the optional "manifest.json" from `directory` and digests
// the image; each must be a regular file (links followed), else its read fails with "not a
// regular file". Fails with the text the start-up code logs: "Firmware binary not found: {path}",
// "Firmware binary too large: ...", "Failed to read firmware: {os error}", "Failed to read
// manifest: {error}", "Invalid manifest: {parser message}". Manifest members that are not
// non-negative integers count as 0. Blocking: run it on the blocking pool. Thread-safe.
Result<FirmwareImage, std::string> read_firmware(const std::filesystem::path& directory,
                                                 std::uint64_t max_size = max_firmware_size);

// The slot that holds the image on offer, behind an asynchronous reader-writer lock. Readers
// hold the read side for one unit of work (one transfer, one HTTP answer). Any task may call.
class FirmwareSlot {
public:
    // Shows the slot's content while the lock is held.
    class ReadGuard {
    public:
        // The image, or nullptr when no firmware is loaded.
        const FirmwareImage* image() const { return image_ ? &*image_ : nullptr; }

    private:
        friend class FirmwareSlot;
        ReadGuard(core::AsyncRwLock::Guard lock, const std::optional<FirmwareImage>& image)
            : lock_(std::move(lock)), image_(image) {}
        core::AsyncRwLock::Guard lock_;
        const std::optional<FirmwareImage>& image_;
    };

    boost::asio::awaitable<ReadGuard> read();
    // Replaces the content as a whole under the write side.
    boost::asio::awaitable<void> replace(FirmwareImage image);

private:
    core::AsyncRwLock lock_;
    std::optional<FirmwareImage> image_;
};

// The store of the one firmware image the node offers to its repeaters. Built empty at every
// start, loaded once by the start-up code, then only read by the firmware services. Shared as
// std::shared_ptr<RepeaterOtaServer>; any task may call.
class RepeaterOtaServer {
public:
    // `dev_mode` is the repeater_ota section's flag, kept as a copy.
    explicit RepeaterOtaServer(bool dev_mode)
        : firmware_(std::make_shared<FirmwareSlot>()), dev_mode_(dev_mode) {}

    // Loads "firmware.bin" and "manifest.json" from `directory` (read on the blocking pool),
    // logs "[OTA Server] Loaded firmware v...", and puts the image in the slot. On failure the
    // slot stays as it was and the error text is returned, not logged.
    boost::asio::awaitable<Result<void, std::string>> load_from_file(
        std::filesystem::path directory);

    const std::shared_ptr<FirmwareSlot>& firmware() const { return firmware_; }
    bool dev_mode() const { return dev_mode_; }

private:
    std::shared_ptr<FirmwareSlot> firmware_;
    bool dev_mode_;
};

}  // namespace vesk::network

/*
 * Checks how firmware images and their optional manifests are read from a directory into the slot
 * of a RepeaterOtaServer. Most tests build a temporary directory, then run the load coroutine to
 * its end through load_into, which hands back the error text together with a copy of the image
 * left in the slot. Looking at both shows that a good load fills the slot and a failed one leaves
 * it as it was. The size limit is tested on read_firmware directly, with no server involved.
 */
#include "network/repeater/repeater_ota.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "core/bytes.h"
#include "support/log_capture.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

namespace vesk::network {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// What a load left behind: the error (empty on success) and the slot's image.
struct Loaded {
    // An empty text stands for success, so a failure is only visible here if it carries a message.
    std::string error;
    // A copy, so it stays usable after the read guard is gone; nullopt means the slot held
    // nothing.
    std::optional<FirmwareImage> image;
};

// Both parameters are taken by value so that the coroutine frame owns them across each suspension;
// a reference could outlive the caller's object.
asio::awaitable<Loaded> load(std::shared_ptr<RepeaterOtaServer> store, fs::path directory) {
    auto loading = store->load_from_file(directory);
    auto result = co_await std::move(loading);
    // The slot is read whether or not the load succeeded, because the failure tests need to see
    // what a failed load left behind.
    auto guard = co_await store->firmware()->read();
    Loaded loaded;
    if (!result) loaded.error = result.error();
    if (guard.image() != nullptr) loaded.image = *guard.image();
    co_return loaded;
}

// Blocks until the coroutine is done. A caller that passes a copy of its pointer keeps the store
// and can load into it again.
Loaded load_into(std::shared_ptr<RepeaterOtaServer> store, const fs::path& directory) {
    return testing::run_task(load(std::move(store), directory));
}

const std::string hello_sha256 = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
const std::string empty_sha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(LoadFromFile, ReadsTheImageAndItsVersion) {
    struct Case {
        std::string_view name;
        std::string image;
        // With nullopt no manifest file is written at all, which differs from a manifest that
        // lacks the version members.
        std::optional<std::string> manifest;
        std::string version;
    };
    // Members that are absent or unusable count as 0. Integers too large for their field keep only
    // the low bits: major has 8, so 300 - 256 = 44, and patch has 16, so 70000 - 65536 = 4464. A
    // negative number does not wrap in this way: -1 gives 0, not 255.
    const Case cases[] = {
        {"no manifest", "hello", std::nullopt, "0.0.0"},
        {"empty image", "", std::nullopt, "0.0.0"},
        {"all three members, others ignored", "hello",
         R"({"major":1,"minor":4,"patch":12,"notes":[1,{"x":null}],"name":"rev b"})", "1.4.12"},
        {"cut to the field width", "hello", R"({"major":300,"patch":70000})", "44.0.4464"},
        {"negative, fraction, exponent, text count as 0", "hello",
         R"({"major":-1,"minor":2.5,"patch":1e2})", "0.0.0"},
        {"a number in a text is no number", "hello", R"({"major":"1","minor":true,"patch":null})",
         "0.0.0"},
        {"not an object", "hello", "[1,2,3]", "0.0.0"},
        {"negative zero is zero", "hello", R"({"major":-0,"minor":7})", "0.7.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir.path() / "firmware.bin", c.image);
        if (c.manifest) write_file(dir.path() / "manifest.json", *c.manifest);

        testing::LogCapture capture;
        auto loaded = load_into(std::make_shared<RepeaterOtaServer>(true), dir.path());
        ASSERT_EQ(loaded.error, "");
        ASSERT_TRUE(loaded.image);
        EXPECT_EQ(loaded.image->version(), c.version);
        EXPECT_EQ(core::as_text(loaded.image->data), c.image);
        // Two digests are enough because the images in the table are either empty or "hello"; a
        // case with other content needs its own constant.
        const auto& digest = c.image.empty() ? empty_sha256 : hello_sha256;
        EXPECT_EQ(core::to_hex(loaded.image->sha256), digest);
        // Comparing the whole list also proves that nothing else was logged. The line shows just
        // the first 8 of the 64 hex digits.
        EXPECT_EQ(capture.lines(),
                  std::vector<std::string>{fmt::format(
                      "INFO vesk_node::network::repeater_ota: [OTA Server] Loaded firmware v{} ({} "
                      "bytes, SHA256: {}...)",
                      c.version, c.image.size(), digest.substr(0, 8))});
    }
}

TEST(LoadFromFile, FailsWithItsTextAndKeepsWhatWasLoaded) {
    struct Case {
        std::string_view name;
        std::function<void(const fs::path&)> prepare;
        // A function rather than a text, since some messages contain the temporary path, which is
        // known only at run time.
        std::function<std::string(const fs::path&)> error;
    };
    // The inner lambda captures the text by value because the parameter is gone once fixed
    // returns.
    auto fixed = [](std::string text) { return [text](const fs::path&) { return text; }; };
    const Case cases[] = {
        {"no image", [](const fs::path&) {},
         [](const fs::path& dir) {
             return "Firmware binary not found: " + (dir / "firmware.bin").string();
         }},
        {"no directory", [](const fs::path& dir) { fs::remove(dir); },
         [](const fs::path& dir) {
             return "Firmware binary not found: " + (dir / "firmware.bin").string();
         }},
        {"image is a directory",
         [](const fs::path& dir) { fs::create_directory(dir / "firmware.bin"); },
         fixed("Failed to read firmware: Is a directory")},
        {"image of 4 GiB",
         [](const fs::path& dir) {
             write_file(dir / "firmware.bin", "");
             // The shift is done in 64 bits. The size is exactly 2^32, so a length cut to 32 bits
             // would be 0 and slip under the limit.
             fs::resize_file(dir / "firmware.bin", std::uint64_t{1} << 32);  // sparse
         },
         fixed("Firmware binary too large: 4294967296 bytes (at most 16777216 bytes)")},
        {"image one byte over the bound",
         [](const fs::path& dir) {
             write_file(dir / "firmware.bin", "");
             // The smallest size that is refused. The expected text spells the limit out, so a
             // change to max_firmware_size must be made there too.
             fs::resize_file(dir / "firmware.bin", max_firmware_size + 1);  // sparse
         },
         fixed("Firmware binary too large: 16777217 bytes (at most 16777216 bytes)")},
        // Neither may hold up the start: a FIFO waits for a writer, /dev/zero never ends.
        {"image is a FIFO",
         [](const fs::path& dir) { ASSERT_EQ(::mkfifo((dir / "firmware.bin").c_str(), 0600), 0); },
         fixed("Failed to read firmware: not a regular file")},
        {"image links to /dev/zero",
         [](const fs::path& dir) { fs::create_symlink("/dev/zero", dir / "firmware.bin"); },
         fixed("Failed to read firmware: not a regular file")},
        {"manifest is a FIFO",
         [](const fs::path& dir) {
             // The image itself is valid, so the error can only come from the manifest, and "new"
             // differs from the earlier "hello", so a slot replaced too early would show.
             write_file(dir / "firmware.bin", "new");
             ASSERT_EQ(::mkfifo((dir / "manifest.json").c_str(), 0600), 0);
         },
         fixed("Failed to read manifest: not a regular file")},
        {"manifest with a trailing comma",
         [](const fs::path& dir) {
             write_file(dir / "firmware.bin", "new");
             write_file(dir / "manifest.json", R"({"major":2,})");
         },
         fixed("Invalid manifest: ")},  // then the parser's own message
        {"manifest not UTF-8",
         [](const fs::path& dir) {
             write_file(dir / "firmware.bin", "new");
             // An ordinary literal, because a raw string would keep the escape as text. The byte
             // 0xff never occurs in UTF-8.
             write_file(dir / "manifest.json", "{\"major\":2,\"n\":\"\xff\"}");
         },
         fixed("Failed to read manifest: stream did not contain valid UTF-8")},
        {"manifest is a directory",
         [](const fs::path& dir) {
             write_file(dir / "firmware.bin", "new");
             fs::create_directory(dir / "manifest.json");
         },
         fixed("Failed to read manifest: Is a directory")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir good, bad_parent;
        write_file(good.path() / "firmware.bin", "hello");
        // A child of the temporary directory, so that a case can remove it while TempDir still has
        // its own directory to clean up.
        auto bad = bad_parent.path() / "repeater";
        fs::create_directory(bad);
        c.prepare(bad);

        auto store = std::make_shared<RepeaterOtaServer>(true);
        ASSERT_EQ(load_into(store, good.path()).error, "");
        // Starts after the good load, whose INFO line would otherwise be captured as well.
        testing::LogCapture capture;
        auto loaded = load_into(store, bad);
        auto expected = c.error(bad);
        // An expected text ending in ": " is only a prefix, and something must follow it. Other
        // texts must match in full.
        if (expected.ends_with(": ")) {
            EXPECT_TRUE(loaded.error.starts_with(expected)) << loaded.error;
            EXPECT_GT(loaded.error.size(), expected.size());
        } else {
            EXPECT_EQ(loaded.error, expected);
        }
        EXPECT_TRUE(capture.lines().empty());  // the caller logs the text
        ASSERT_TRUE(loaded.image);
        EXPECT_EQ(core::as_text(loaded.image->data), "hello");  // still the earlier image

        auto fresh = load_into(std::make_shared<RepeaterOtaServer>(false), bad);
        EXPECT_FALSE(fresh.image);  // a failed first load leaves the store empty
    }
}

// The limit is inclusive: 10 bytes pass with a limit of 10 and fail with 9.
TEST(ReadFirmware, RefusesImagesBeyondTheSizeLimit) {
    TempDir dir;
    write_file(dir.path() / "firmware.bin", std::string(10, 'x'));
    EXPECT_TRUE(read_firmware(dir.path(), 10));
    auto refused = read_firmware(dir.path(), 9);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Firmware binary too large: 10 bytes (at most 9 bytes)");
}

asio::awaitable<bool> slot_is_empty(std::shared_ptr<RepeaterOtaServer> store) {
    auto guard = co_await store->firmware()->read();
    co_return guard.image() == nullptr;
}

TEST(RepeaterOtaServer, StartsEmptyWithItsDevModeFlag) {
    auto store = std::make_shared<RepeaterOtaServer>(false);
    EXPECT_FALSE(store->dev_mode());
    EXPECT_TRUE(testing::run_task(slot_is_empty(store)));
}

}  // namespace
}  // namespace vesk::network

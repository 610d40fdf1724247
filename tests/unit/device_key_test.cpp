/*
 * Tests DeviceKey's strict base64 reading, its public-key derivation, key generation, and how a
 * key is saved to device.json and loaded back. The fixture installs simulated data protection
 * bound to this user, so a save stores only a protected blob; new_app builds a fresh App on the
 * same directory to stand for a later run. Further cases cover plain records, records that cannot
 * be used, a file that cannot be opened, a full disk, and a blob made for another uid. In the last
 * three, a key changed in a run is held for that run while the file keeps what it last had.
 */
#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <fstream>

#include "framework/app.hpp"
#include "platform/sim/data_protection_sim.hpp"
#include "services/device_key.hpp"
#include "test_support/file_access.hpp"
#include "test_support/files.hpp"
#include "test_support/missing_part.hpp"
#include "test_support/small_disk.hpp"
#include "test_support/temp_dir.hpp"
#include "util/base64.hpp"

using namespace pelnira;
using services::DeviceKey;

namespace {

// Turns 64 hex digits into 32 bytes and then into base64 text; the result of sodium_hex2bin is not
// checked.
std::string b64_of_hex(const char* hex) {
  std::vector<uint8_t> bytes(32);
  size_t len = 0;
  sodium_hex2bin(bytes.data(), bytes.size(), hex, 64, nullptr, &len, nullptr);
  return util::base64_encode(bytes);
}

class DeviceKeyTest : public testing::Test {
 protected:
  void SetUp() override {
    platform::set_data_protection(std::make_shared<platform::sim::SimDataProtection>(dir_.path() / "keys", ::getuid()));
  }
  void TearDown() override { platform::set_data_protection(nullptr); }

  std::unique_ptr<framework::App> new_app() {
    return std::make_unique<framework::App>(framework::AppOptions{.paths = framework::paths_under(dir_.path()), .workers = 1, .blocking_threads = 1});
  }
  std::filesystem::path device_file() { return framework::paths_under(dir_.path()).local_data / "device.json"; }
  util::json file_json() {
    std::ifstream in(device_file());
    return util::json::parse(in);
  }
  void write_file(const std::string& text) { test::write_text(device_file(), text); }

  test::TempDir dir_;
};

}  // namespace

TEST(DeviceKeyBase64, StrictDecoderTexts) {
  struct Case {
    std::string text;
    std::string error;
  };
  // 43 'A' characters plus "=" make 44 characters that decode to 32 zero bytes.
  const std::string good(43, 'A');
  // 43 symbols carry 43 × 6 = 258 bits, two more than 32 bytes need. 'B' has value 1, so its two
  // unused low bits are 01 and not zero, which the last case refuses.
  const Case cases[] = {
      {good + "=", ""},
      {good, "Invalid padding"},
      {good + "==", "Invalid padding"},
      {std::string(42, 'A') + "*=", "Invalid symbol 42, offset 42."},
      {"A", "Invalid input length: 1"},
      {std::string(42, 'A') + "B=", "Invalid last symbol 0x42 ('B'), offset 42, decodes to 1: its unused low bits are not zero"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = services::decode_base64_strict(c.text);
    // An empty expected error marks a case that must decode.
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->size(), 32u);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(DeviceKeyPublic, Rfc7748VectorsAndClampingAndErrors) {
  // RFC 7748, section 6.1.
  DeviceKey alice("", b64_of_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  DeviceKey bob("", b64_of_hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
  EXPECT_EQ(*DeviceKey::public_key(alice), b64_of_hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  EXPECT_EQ(*DeviceKey::public_key(bob), b64_of_hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));

  // Clamping clears the low three bits of byte 0, clears the top bit of byte 31 and sets its bit
  // 6. The public key does not change, since X25519 clamps the scalar itself.
  auto raw = *util::base64_decode(alice.private_key);
  raw[0] &= 248;
  raw[31] = static_cast<uint8_t>((raw[31] & 127) | 64);
  EXPECT_EQ(*DeviceKey::public_key(DeviceKey("", util::base64_encode(raw))), *DeviceKey::public_key(alice));

  // Missing padding fails in the decoder, and the error carries the DecodeError prefix.
  EXPECT_EQ(DeviceKey::public_key(DeviceKey("", std::string(43, 'A'))).error(), "DecodeError: Invalid padding");
  // 36 bytes decode correctly but are the wrong length, so this is InvalidKey, not DecodeError.
  EXPECT_EQ(DeviceKey::public_key(DeviceKey("", util::base64_encode(std::vector<uint8_t>(36)))).error(),
            "InvalidKey: expected 32 bytes, got 36");
}

TEST(DeviceKeyGenerate, FreshKeysDiffer) {
  auto a = DeviceKey::generate();
  auto b = DeviceKey::generate();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->private_key, b->private_key);
  // 32 bytes encode to 44 characters ending in exactly one '='.
  EXPECT_EQ(a->private_key.size(), 44u);
  EXPECT_EQ(a->private_key.back(), '=');
  EXPECT_NE(a->private_key[42], '=');
  // A generated key belongs to no account until the caller sets one.
  EXPECT_TRUE(a->clerk_user_id.empty());
}

TEST_F(DeviceKeyTest, SaveWritesOnlyTheProtectedFormAndLoadsBack) {
  auto app = new_app();
  // With no device file yet, load finds no key.
  EXPECT_FALSE(DeviceKey::load(*app).has_value());
  auto key = *DeviceKey::generate();
  key.clerk_user_id = "user_1";
  ASSERT_TRUE(DeviceKey::save(*app, key).ok());

  const std::string text = test::read_text(device_file());
  EXPECT_EQ(text.find(key.private_key), std::string::npos) << "private key in the clear";
  auto j = file_json();
  // The file has one top-level member, "wireguard", holding only the account id and the protected
  // blob.
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j["wireguard"]["clerk_user_id"], "user_1");
  EXPECT_TRUE(j["wireguard"]["private_key_protected"].is_string());
  EXPECT_FALSE(j["wireguard"].contains("private_key"));

  auto fresh = new_app();  // a new run reads the file again
  auto loaded = DeviceKey::load(*fresh);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->private_key, key.private_key);
  EXPECT_EQ(loaded->clerk_user_id, "user_1");
}

TEST_F(DeviceKeyTest, PlainFormsAreAcceptedAndRewrittenProtected) {
  const std::string key = b64_of_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  // Two plain shapes: an object with private_key, and a two-element array of the account id and
  // the key.
  for (const std::string& record :
       {R"({"clerk_user_id":"u","private_key":")" + key + R"("})", R"(["u",")" + key + R"("])"}) {
    SCOPED_TRACE(record);
    write_file(R"({"wireguard":)" + record + "}");
    auto app = new_app();
    auto loaded = DeviceKey::load(*app);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->private_key, key);
    // Loading a plain record rewrites the file so that only the protected form remains.
    auto j = file_json()["wireguard"];
    EXPECT_FALSE(j.contains("private_key"));
    EXPECT_TRUE(j.contains("private_key_protected"));
  }
}

TEST_F(DeviceKeyTest, UnreadableRecordsReadAsNoKey) {
  // Each record is the wrong type, lacks a key, has an extra or non-string element, or holds a
  // protected blob that does not open.
  const char* records[] = {R"("x")", "5", "null", "{}", R"({"clerk_user_id":"u"})", R"(["u","k","extra"])",
                           R"(["u",5])", R"({"clerk_user_id":"u","private_key":7})",
                           R"({"clerk_user_id":"u","private_key_protected":"AAAA"})"};
  for (const char* record : records) {
    SCOPED_TRACE(record);
    write_file(std::string(R"({"wireguard":)") + record + "}");
    auto app = new_app();
    // Each one reads as no key, not as an error.
    EXPECT_FALSE(DeviceKey::load(*app).has_value());
  }
}

// A device file that cannot be opened is not a damaged one: the key in it is kept, and no new
// key (and so no new device) takes its place in it. A new key serves the run that made it.
TEST_F(DeviceKeyTest, DeviceFileThatCannotBeOpenedKeepsItsKey) {
  auto key = *DeviceKey::generate();
  key.clerk_user_id = "u";
  {
    auto app = new_app();
    ASSERT_TRUE(DeviceKey::save(*app, key).ok());
  }
  const std::string held = test::read_text(device_file());
  std::filesystem::permissions(device_file(), std::filesystem::perms::none);
  {
    test::WithoutFileOverride unprivileged;
    auto app = new_app();
    // The file cannot be read, so load finds no key.
    EXPECT_FALSE(DeviceKey::load(*app).has_value());
    auto fresh = *DeviceKey::generate();
    fresh.clerk_user_id = "u";
    auto saved = DeviceKey::save(*app, fresh);
    // The save fails with a StoreError instead of replacing a file it could not read.
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().rfind("StoreError: ", 0), 0u) << saved.error();
    // The unsaved key is still held for this run, and saved() reports that it is not on disk.
    auto kept = DeviceKey::load(*app);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->private_key, fresh.private_key);
    EXPECT_FALSE(DeviceKey::saved(*app));
  }
  std::filesystem::permissions(device_file(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // Once the file can be opened again, it holds exactly its old text, and no aside copy was made.
  EXPECT_EQ(test::read_text(device_file()), held);
  for (auto& e : std::filesystem::directory_iterator(device_file().parent_path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("device.json.corrupt-")) << e.path();
  auto app = new_app();
  auto loaded = DeviceKey::load(*app);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->private_key, key.private_key);
  // The original key loads again and saved() is true, so the key held in the earlier run never
  // reached the file.
  EXPECT_TRUE(DeviceKey::saved(*app));
}

// On a full disk a save or a clear answers the store's failure and holds for the run: later
// loads see the new record or none, while a restart finds what the file last had.
TEST_F(DeviceKeyTest, FullDiskChangesHoldForTheRunAndSayWhy) {
  if (::geteuid() != 0) GTEST_SKIP() << "a full disk is a small tmpfs, which needs root to mount";
  test::SmallDisk disk(256 << 10);
  if (!disk.mounted()) PELNIRA_MISSING(disk.why());
  auto on_disk = [&] {
    return std::make_unique<framework::App>(
        framework::AppOptions{.paths = framework::paths_under(disk.path()), .workers = 1, .blocking_threads = 1});
  };
  auto first = *DeviceKey::generate();
  first.clerk_user_id = "u";
  auto second = *DeviceKey::generate();
  second.clerk_user_id = "v";
  auto app = on_disk();
  // The first key is on disk before the disk fills; a restart later finds it.
  ASSERT_TRUE(DeviceKey::save(*app, first).ok());
  ASSERT_TRUE(disk.fill());

  auto expect_full = [](const util::Status& s) {
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().rfind("StoreError: ", 0), 0u) << s.error();
    EXPECT_NE(s.error().find("No space left on device"), std::string::npos) << s.error();
  };
  expect_full(DeviceKey::save(*app, second));
  auto kept = DeviceKey::load(*app);
  ASSERT_TRUE(kept.has_value());
  // The failed save still changes what load returns for this run, including the account id.
  EXPECT_EQ(kept->private_key, second.private_key);
  EXPECT_EQ(kept->clerk_user_id, "v");
  EXPECT_FALSE(DeviceKey::saved(*app));
  // A failed clear also holds for the run, so load then finds no key.
  expect_full(DeviceKey::clear(*app));
  EXPECT_FALSE(DeviceKey::load(*app).has_value());
  EXPECT_FALSE(DeviceKey::saved(*app));
  {
    // A restarted App reads only the file, which still holds the first key.
    auto restarted = on_disk();
    auto found = DeviceKey::load(*restarted);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->private_key, first.private_key);
  }

  disk.free();
  // After space is freed the second key is saved, and a restart finds it.
  ASSERT_TRUE(DeviceKey::save(*app, second).ok());
  EXPECT_TRUE(DeviceKey::saved(*app));
  auto restarted = on_disk();
  auto found = DeviceKey::load(*restarted);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->private_key, second.private_key);
}

TEST_F(DeviceKeyTest, BlobOfAnotherUserDoesNotOpen) {
  auto app = new_app();
  auto key = *DeviceKey::generate();
  key.clerk_user_id = "u";
  ASSERT_TRUE(DeviceKey::save(*app, key).ok());
  platform::set_data_protection(
      std::make_shared<platform::sim::SimDataProtection>(dir_.path() / "keys", ::getuid() + 1));
  auto other = new_app();
  EXPECT_FALSE(DeviceKey::load(*other).has_value());
}

// Clearing with nothing stored still writes the file, as an empty object.
TEST_F(DeviceKeyTest, ClearWithNothingStoredSavesTheFile) {
  auto app = new_app();
  ASSERT_TRUE(DeviceKey::clear(*app).ok());
  EXPECT_EQ(file_json(), util::json::object());
}

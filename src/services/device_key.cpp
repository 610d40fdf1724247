#include "services/device_key.hpp"

#include <sodium.h>

#include <cstring>

#include <fmt/format.h>

#include "framework/app.hpp"
#include "platform/data_protection.hpp"
#include "util/base64.hpp"
#include "util/json.hpp"
#include "util/unicode.hpp"

namespace pelnira::services {

namespace {

int symbol_value(unsigned char c) { return util::base64_symbol_value(c); }

struct ZeroOnExit {
  std::vector<uint8_t>& v;
  ~ZeroOnExit() {
    if (!v.empty()) sodium_memzero(v.data(), v.size());
  }
};

std::optional<DeviceKey> read_record(const util::json& v, bool& was_plain) {
  was_plain = false;
  if (v.is_array()) {
    if (v.size() != 2 || !v[0].is_string() || !v[1].is_string()) return std::nullopt;
    was_plain = true;
    return DeviceKey(v[0].get<std::string>(), v[1].get<std::string>());
  }
  if (!v.is_object()) return std::nullopt;
  auto user = v.find("clerk_user_id");
  if (user == v.end() || !user->is_string()) return std::nullopt;
  auto prot = v.find("private_key_protected");
  auto plain = v.find("private_key");
  if (prot != v.end() && !prot->is_string()) return std::nullopt;
  if (plain != v.end() && !plain->is_string()) return std::nullopt;
  if (prot != v.end()) {
    auto blob = util::base64_decode(prot->get<std::string>());
    if (!blob) return std::nullopt;
    auto opened = platform::data_protection()->unprotect(*blob);
    if (!opened) return std::nullopt;
    ZeroOnExit z{*opened};
    std::string key(opened->begin(), opened->end());
    if (!util::is_valid_utf8(key)) {
      sodium_memzero(key.data(), key.size());
      return std::nullopt;
    }
    return DeviceKey(user->get<std::string>(), std::move(key));
  }
  if (plain != v.end()) {
    was_plain = true;
    return DeviceKey(user->get<std::string>(), plain->get<std::string>());
  }
  return std::nullopt;
}

}  // namespace

util::Result<std::vector<uint8_t>> decode_base64_strict(std::string_view t) {
  size_t pad = 0;
  while (pad < t.size() && t[t.size() - 1 - pad] == '=') ++pad;
  size_t data_len = t.size() - pad;
  for (size_t i = 0; i < data_len; ++i) {
    if (symbol_value(static_cast<unsigned char>(t[i])) < 0)
      return util::err(fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned>(static_cast<unsigned char>(t[i])), i));
  }
  if (data_len % 4 == 1) return util::err(fmt::format("Invalid input length: {}", t.size()));
  size_t want_pad = (4 - data_len % 4) % 4;
  if (pad != want_pad) return util::err("Invalid padding");

  std::vector<uint8_t> out;
  out.reserve(data_len * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < data_len; ++i) {
    acc = (acc << 6) | static_cast<uint32_t>(symbol_value(static_cast<unsigned char>(t[i])));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    size_t last = data_len - 1;
    unsigned char c = static_cast<unsigned char>(t[last]);
    sodium_memzero(out.data(), out.size());
    return util::err(fmt::format("Invalid last symbol 0x{:02x} ('{}'), offset {}, decodes to {}: its unused low bits are not zero",
                                 static_cast<unsigned>(c), static_cast<char>(c), last, symbol_value(c)));
  }
  sodium_memzero(&acc, sizeof acc);
  return out;
}

DeviceKey::~DeviceKey() {
  if (!private_key.empty()) sodium_memzero(private_key.data(), private_key.size());
}

util::Result<DeviceKey> DeviceKey::generate() {
  if (sodium_init() < 0) return util::err("RngError: unexpected situation");
  std::vector<uint8_t> raw(32);
  ZeroOnExit z{raw};
  randombytes_buf(raw.data(), raw.size());
  return DeviceKey(std::string(), util::base64_encode(raw));
}

namespace {
// The written form: the account and the protected blob of the private key, never the key itself.
util::Result<util::json> written_record(const DeviceKey& key) {
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(key.private_key.data()), key.private_key.size());
  auto blob = platform::data_protection()->protect(bytes);
  if (!blob) return util::err(fmt::format("EncodeError: {}", blob.error()));
  util::json record = util::json::object();
  // nlohmann's object keeps keys sorted, which is also the written member order here.
  record["clerk_user_id"] = key.clerk_user_id;
  record["private_key_protected"] = util::base64_encode(*blob);
  return record;
}

// A failed save keeps the change in the open store, so later reads in this run see it; the error
// tells the caller that the file does not hold it.
util::Status save_record(framework::Store& store, std::optional<util::json> record) {
  if (auto s = store.save_value(device_key::kStoreKey, std::move(record)); !s)
    return util::err(fmt::format("StoreError: {}", s.error()));
  return {};
}
}  // namespace

std::optional<DeviceKey> DeviceKey::load(framework::App& app) {
  auto store = app.stores().open(device_key::kStoreFile);
  if (!store) return std::nullopt;
  auto value = store->get(device_key::kStoreKey);
  if (!value) return std::nullopt;
  bool was_plain = false;
  auto key = read_record(*value, was_plain);
  if (!key) return std::nullopt;
  // Files from before protection hold the key in the clear: move it into protected form now.
  // A failed save loses nothing (the file keeps the same key in its old form until the next save
  // writes the new one), so the key is handed out and does not count as unsaved.
  if (was_plain) {
    if (auto record = written_record(*key)) {
      store->set(device_key::kStoreKey, std::move(*record));
      (void)store->save();
    }
  }
  return key;
}

util::Status DeviceKey::save(framework::App& app, const DeviceKey& key) {
  auto store = app.stores().open(device_key::kStoreFile);
  if (!store) return util::err("StoreError: the store could not be opened");
  auto record = written_record(key);
  if (!record) return record.take_error();
  return save_record(*store, std::move(*record));
}

util::Status DeviceKey::clear(framework::App& app) {
  auto store = app.stores().open(device_key::kStoreFile);
  if (!store) return util::err("StoreError: the store could not be opened");
  return save_record(*store, std::nullopt);
}

bool DeviceKey::saved(framework::App& app) {
  auto store = app.stores().open(device_key::kStoreFile);
  return store && !store->unsaved(device_key::kStoreKey);
}

util::Result<std::string> DeviceKey::public_key(const DeviceKey& key) {
  auto raw = decode_base64_strict(key.private_key);
  if (!raw) return util::err(fmt::format("DecodeError: {}", raw.error()));
  ZeroOnExit z{*raw};
  if (raw->size() != 32) return util::err(fmt::format("InvalidKey: expected 32 bytes, got {}", raw->size()));
  uint8_t work[32];
  uint8_t pub[32];
  std::memcpy(work, raw->data(), 32);
  // crypto_scalarmult_base clamps its own copy of the scalar, as RFC 7748 defines.
  int rc = crypto_scalarmult_curve25519_base(pub, work);
  sodium_memzero(work, sizeof work);
  if (rc != 0) return util::err("InvalidKey: expected 32 bytes, got 32");
  return util::base64_encode(std::span<const uint8_t>(pub, 32));
}

}  // namespace pelnira::services

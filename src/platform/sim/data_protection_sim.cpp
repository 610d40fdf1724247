#include "platform/sim/data_protection_sim.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "framework/log.hpp"
#include "framework/store.hpp"
#include "platform/os_error.hpp"
#include "platform/sim/machine_state.hpp"

namespace pelnira::platform {

namespace {
std::mutex g_dp_mutex;
std::shared_ptr<DataProtection> g_dp;
}  // namespace

std::shared_ptr<DataProtection> data_protection() {
  std::lock_guard l(g_dp_mutex);
  // Built on the first call unless set_data_protection ran earlier, in which case that object is
  // returned instead.
  if (!g_dp) g_dp = std::make_shared<sim::SimDataProtection>(sim::SimDataProtection::default_key_root(), ::getuid());
  return g_dp;
}

// Only later calls to data_protection() see the replacement; code that already holds the old
// pointer keeps using it.
void set_data_protection(std::shared_ptr<DataProtection> dp) {
  std::lock_guard l(g_dp_mutex);
  g_dp = std::move(dp);
}

namespace sim {

namespace {
constexpr uint8_t kMagic[4] = {'P', 'D', 'P', '1'};
// Magic plus four bytes of user id. All eight bytes are the associated data, so a change to either
// makes decryption fail.
constexpr size_t kHeader = 8;
constexpr size_t kNonce = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr size_t kTag = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr size_t kKey = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;

// Windows reports a blob that is not for this user as "The parameter is incorrect" or a bad
// key; the text here only has to say what went wrong.
constexpr const char* kCannotOpen = "the data is invalid or was protected for another user (os error 13)";
constexpr std::string_view kDataProtectionLog = "pelnira_app_lib::platform::data_protection";
}  // namespace

SimDataProtection::SimDataProtection(std::filesystem::path key_root, uid_t uid)
    : root_(std::move(key_root)), uid_(uid) {
  // sodium_init returns 1 when libsodium is already initialised, so only a negative result aborts;
  // the random and AEAD calls below need it.
  if (sodium_init() < 0) std::abort();
}

std::filesystem::path SimDataProtection::default_key_root() { return default_root() / "protect"; }

util::Result<std::vector<uint8_t>> SimDataProtection::user_key(bool create) {
  // m_ is held for the whole call so that two threads cannot both find no file and both create
  // one. O_EXCL at creation still turns a file made by another process in between into an error.
  std::lock_guard l(m_);
  auto dir = root_ / std::to_string(uid_);
  auto file = dir / "user.key";
  std::vector<uint8_t> key(kKey);
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    struct stat st {};
    // Only a regular file of exactly kKey bytes counts as a key. A symbolic link fails the
    // O_NOFOLLOW open and is reported as an error below.
    const bool key_sized = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == static_cast<off_t>(kKey);
    ssize_t n = key_sized ? ::read(fd, key.data(), key.size()) : 0;
    // errno is saved before close can overwrite it.
    int e = errno;
    ::close(fd);
    if (key_sized && n == static_cast<ssize_t>(key.size())) return key;
    // A file of the right size that reads short is reported as an error and is not replaced,
    // because its contents may still be the valid key.
    if (key_sized) return util::err(fmt::format("user key unreadable: {}: {}", file.string(), os_error(e)));
    // A file that cannot be a key (cut short by a crash, emptied) would lose every secret made
    // from now on as well: it goes aside and a new key takes its place. What the old one sealed
    // stays unreadable either way.
    auto aside = framework::move_aside(file);
    if (!aside) return util::err(fmt::format("user key unreadable: {} (and it could not be moved aside)", file.string()));
    framework::log::error(kDataProtectionLog,
                          "[data-protection] the user key {} is damaged ({} bytes); moved it aside to {} and made a "
                          "new one: what it protected can no longer be opened",
                          file.string(), static_cast<long long>(st.st_size), aside->string());
  } else if (errno != ENOENT) {
    return util::err(fmt::format("user key unreadable: {}: {}", file.string(), os_error(errno)));
  } else if (!create) {
    // Without create, which is how unprotect calls this, a missing key file gives the same error
    // as a blob sealed for another user.
    return util::err(kCannotOpen);
  }
  // The key's folder is made for this user alone (one that is there keeps its mode), and the key
  // file is made new.
  if (auto s = framework::make_folder(dir, 0700); !s.ok()) return s.take_error();
  randombytes_buf(key.data(), key.size());
  fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    const int e = errno;
    sodium_memzero(key.data(), key.size());
    return util::err(os_error(e));
  }
  ssize_t n = ::write(fd, key.data(), key.size());
  ::fsync(fd);
  ::close(fd);
  // After a short write the file has the wrong size, so the next call treats it as damaged and
  // moves it aside.
  if (n != static_cast<ssize_t>(key.size())) {
    sodium_memzero(key.data(), key.size());
    return util::err("failed to write the user key");
  }
  return key;
}

util::Result<std::vector<uint8_t>> SimDataProtection::protect(std::span<const uint8_t> plain) {
  auto key = user_key(true);
  if (!key) return key.take_error();
  // Header, nonce, ciphertext, tag: a 10-byte secret gives 8 + 24 + 10 + 16 = 58 bytes.
  std::vector<uint8_t> out(kHeader + kNonce + plain.size() + kTag);
  std::memcpy(out.data(), kMagic, 4);
  // The user id is stored little endian on any host: uid 1000 (0x3E8) becomes the bytes E8 03 00
  // 00.
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<uint8_t>(static_cast<uint32_t>(uid_) >> (8 * i));
  randombytes_buf(out.data() + kHeader, kNonce);
  unsigned long long clen = 0;
  // The nonce is read back from the output buffer, and the ciphertext with its tag is written
  // right after it.
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + kHeader + kNonce, &clen, plain.data(), plain.size(),
                                             out.data(), kHeader, nullptr, out.data() + kHeader, key->data());
  sodium_memzero(key->data(), key->size());
  return out;
}

util::Result<std::vector<uint8_t>> SimDataProtection::unprotect(std::span<const uint8_t> blob) {
  // 8 + 24 + 16 = 48 bytes is the size of a blob holding an empty secret, so anything shorter
  // cannot be valid.
  if (blob.size() < kHeader + kNonce + kTag || std::memcmp(blob.data(), kMagic, 4) != 0) return util::err(kCannotOpen);
  uint32_t owner = 0;
  for (int i = 0; i < 4; ++i) owner |= static_cast<uint32_t>(blob[4 + i]) << (8 * i);
  // A blob that names another user is refused before any key file is read.
  if (owner != static_cast<uint32_t>(uid_)) return util::err(kCannotOpen);
  auto key = user_key(false);
  if (!key) return key.take_error();
  std::vector<uint8_t> plain(blob.size() - kHeader - kNonce - kTag);
  unsigned long long plen = 0;
  // The ciphertext length includes the tag, so on success plen equals the size of plain.
  int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &plen, nullptr, blob.data() + kHeader + kNonce,
                                                      blob.size() - kHeader - kNonce, blob.data(), kHeader,
                                                      blob.data() + kHeader, key->data());
  sodium_memzero(key->data(), key->size());
  if (rc != 0) {
    // The buffer may hold partly decrypted bytes, so it is wiped before it is dropped.
    sodium_memzero(plain.data(), plain.size());
    return util::err(kCannotOpen);
  }
  plain.resize(plen);
  return plain;
}

}  // namespace sim
}  // namespace pelnira::platform

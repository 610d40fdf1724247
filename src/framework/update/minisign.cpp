/*
 * Verifies Minisign signatures on update packages. It parses the base64-wrapped key and signature
 * files and checks the Ed25519 signature, either over the data itself or over its BLAKE2b-512
 * hash. It then checks the global signature over the signature bytes plus the trusted comment.
 * Both files are decoded, split into lines (a trailing "\r" on each line is dropped), and their
 * raw fields are sliced at fixed offsets. verify works on memory, while verify_fd maps the file
 * for the plain form or hashes it in 64 KiB pread pieces for the prehashed form. check compares
 * key ids through check_key before any Ed25519 check, and sodium_init is called before any
 * cryptography.
 */
#include "framework/update/minisign.hpp"

#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "util/base64.hpp"

namespace pelnira::framework::minisign {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// Splits on '\n' and drops one '\r' at the end of each line. A final newline adds no empty line,
// but blank lines in the middle are kept: "a\r\nb\n" gives "a" and "b".
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

util::Result<std::string> decode_file(std::string_view file_base64, std::string_view what) {
  auto bytes = util::base64_decode(file_base64);
  if (!bytes) return util::err(fmt::format("the {} is not standard base64", what));
  return std::string(bytes->begin(), bytes->end());
}

// sodium_init returns 1 when it has already run, so repeated calls pass; only a negative result is
// a failure.
bool ensure_sodium() { return sodium_init() >= 0; }

util::Status check(const PublicKey& key, const Signature& sig, const uint8_t* message, size_t message_len) {
  if (!ensure_sodium()) return util::err("the signature check cannot start its cryptography");
  if (auto s = check_key(key, sig); !s) return s;
  if (crypto_sign_verify_detached(sig.signature.data(), message, message_len, key.key.data()) != 0)
    return util::err("the update's signature does not match its contents");
  // The global signature covers the 64 signature bytes followed by the trusted comment text
  // without its "trusted comment: " prefix.
  std::vector<uint8_t> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(), key.key.data()) != 0)
    return util::err("the update's signature has an altered trusted comment");
  return {};
}

}  // namespace

util::Status check_key(const PublicKey& key, const Signature& sig) {
  if (sig.key_id != key.key_id)
    return util::err("the update is signed with another key than the one this program trusts");
  return {};
}

util::Result<PublicKey> parse_public_key(std::string_view file_base64) {
  auto text = decode_file(file_base64, "update public key");
  if (!text) return text.take_error();
  auto lines = lines_of(*text);
  if (lines.size() < 2 || !lines[0].starts_with(kUntrusted))
    return util::err("the update public key is not a Minisign public key file");
  auto raw = util::base64_decode(lines[1]);
  // A key decodes to 42 bytes: "Ed" at offset 0, the 8-byte key id at offset 2 and the 32-byte
  // Ed25519 key at offset 10.
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
    return util::err("the update public key is not an Ed25519 Minisign key");
  PublicKey k;
  std::copy_n(raw->begin() + 2, 8, k.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, k.key.begin());
  return k;
}

util::Result<Signature> parse_signature(std::string_view file_base64) {
  auto text = decode_file(file_base64, "update signature");
  if (!text) return text.take_error();
  auto lines = lines_of(*text);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return util::err("the update signature is not a Minisign signature file");
  auto raw = util::base64_decode(lines[1]);
  // 74 bytes are 2 algorithm bytes, an 8-byte key id and a 64-byte signature; the algorithm is
  // checked just below.
  if (!raw || raw->size() != 74) return util::err("the update signature is not a Minisign signature");
  Signature s;
  // "Ed" means the file's bytes were signed and "ED" means their BLAKE2b hash was; verify and
  // verify_fd choose the signed message by this flag.
  if ((*raw)[0] == 'E' && (*raw)[1] == 'd') s.prehashed = false;
  else if ((*raw)[0] == 'E' && (*raw)[1] == 'D') s.prehashed = true;
  else return util::err("the update signature uses an unknown algorithm");
  std::copy_n(raw->begin() + 2, 8, s.key_id.begin());
  std::copy_n(raw->begin() + 10, 64, s.signature.begin());
  s.trusted_comment = lines[2].substr(kTrusted.size());
  auto global = util::base64_decode(lines[3]);
  if (!global || global->size() != 64) return util::err("the update signature's global signature is malformed");
  std::copy_n(global->begin(), 64, s.global_signature.begin());
  return s;
}

util::Status verify(const PublicKey& key, const Signature& sig, std::span<const uint8_t> data) {
  if (!sig.prehashed) return check(key, sig, data.data(), data.size());
  if (!ensure_sodium()) return util::err("the signature check cannot start its cryptography");
  // crypto_generichash_BYTES_MAX is 64, giving the BLAKE2b-512 digest that the prehashed form
  // signs; the hash is unkeyed.
  std::array<uint8_t, crypto_generichash_BYTES_MAX> hash{};
  crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
  return check(key, sig, hash.data(), hash.size());
}

util::Status verify_fd(const PublicKey& key, const Signature& sig, int fd) {
  // The key id is compared first, so a signature made with another key fails before the file is
  // stat'ed, mapped or hashed.
  if (auto s = check_key(key, sig); !s) return s;
  if (!ensure_sodium()) return util::err("the signature check cannot start its cryptography");
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return util::err("cannot read the downloaded update");
  const auto size = static_cast<size_t>(st.st_size);
  if (!sig.prehashed) {
    // The plain form signs the whole file as one message: it is mapped, not read into memory.
    if (size == 0) return check(key, sig, nullptr, 0);
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) return util::err("cannot read the downloaded update");
    ::madvise(map, size, MADV_SEQUENTIAL);
    auto s = check(key, sig, static_cast<const uint8_t*>(map), size);
    ::munmap(map, size);
    return s;
  }
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<uint8_t> buf(1 << 16);
  // pread reads by offset, so the descriptor's own position is neither used nor moved. EINTR
  // retries the same offset, and a short read advances by what arrived until a read of 0 ends the
  // loop.
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return util::err("cannot read the downloaded update");
    if (n == 0) break;
    crypto_generichash_update(&state, buf.data(), static_cast<size_t>(n));
    at += n;
  }
  std::array<uint8_t, crypto_generichash_BYTES_MAX> hash{};
  crypto_generichash_final(&state, hash.data(), hash.size());
  return check(key, sig, hash.data(), hash.size());
}

}  // namespace pelnira::framework::minisign

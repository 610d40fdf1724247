/*
 * Unpacks a gzip-compressed tar archive of an update into a folder. unpack_tar_gz rewinds and
 * duplicates the caller's descriptor, reads 512-byte headers through GzFile, verifies each
 * checksum, and resolves names from GNU 'L' entries or ustar prefixes. Every name passes
 * plain_name, and only folders and regular files are accepted; write_entry streams a file's data
 * and consumes its block padding. A disk budget in `take`, the optional fault and cancellation
 * callbacks, and a final drain to the end of the stream bound and verify the work. The result
 * lists files in archive order and their folders sorted.
 */
#include "framework/update/archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace pelnira::framework::archive {

namespace {

constexpr size_t kBlock = 512;

struct GzFile {
  gzFile f = nullptr;
  ~GzFile() {
    if (f) gzclose(f);
  }
  // Reads exactly n bytes; false on a short read (a cut archive) or a decompression error.
  bool read(void* out, size_t n) {
    auto* p = static_cast<char*>(out);
    while (n > 0) {
      // gzread takes an unsigned count, so reads go in chunks of at most 1 MiB; 0 means the stream
      // ended and a negative value means an error.
      int got = gzread(f, p, static_cast<unsigned>(std::min<size_t>(n, 1 << 20)));
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
};

// A tar field is NUL-terminated only when shorter than its width, so strnlen stops at `n` at most.
std::string field(const char* p, size_t n) { return std::string(p, strnlen(p, n)); }

// Accepts leading spaces, then octal digits, then only spaces or NULs, and needs at least one
// digit; "0000644\0" gives 420.
bool parse_octal(const char* p, size_t n, uint64_t& out) {
  out = 0;
  size_t i = 0;
  while (i < n && p[i] == ' ') ++i;
  bool any = false;
  for (; i < n && p[i] >= '0' && p[i] <= '7'; ++i) {
    out = out * 8 + static_cast<uint64_t>(p[i] - '0');
    any = true;
  }
  for (; i < n; ++i)
    if (p[i] != ' ' && p[i] != '\0') return false;
  return any;
}

// The stored checksum field (offsets 148 to 155) counts as eight spaces, and bytes are summed as
// unsigned values.
bool checksum_ok(const std::array<char, kBlock>& h) {
  uint64_t stored = 0;
  if (!parse_octal(h.data() + 148, 8, stored)) return false;
  uint64_t sum = 0;
  for (size_t i = 0; i < kBlock; ++i)
    sum += (i >= 148 && i < 156) ? static_cast<unsigned char>(' ') : static_cast<unsigned char>(h[i]);
  return sum == stored;
}

util::Status write_entry(GzFile& gz, const std::filesystem::path& to, uint64_t size, mode_t mode,
                         const WriteFault& fault, const Cancelled& cancelled) {
  if (fault)
    if (int e = fault(); e != 0) return util::err(write_error_text(e));
  // O_EXCL and O_NOFOLLOW make the open fail on any existing file or link at the path, so a name
  // that appears twice in the archive is an error.
  int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return util::err(write_error_text(errno));
  std::vector<char> buf(1 << 16);
  uint64_t left = size;
  util::Status out;
  // A write error breaks only the inner loop; `out` is then set, which ends this loop before the
  // next chunk.
  while (left > 0 && out.ok()) {
    if (cancelled && cancelled()) {
      out = util::err(std::string(kStoppedText));
      break;
    }
    size_t n = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
    if (!gz.read(buf.data(), n)) {
      out = util::err("the update package is damaged or cut short");
      break;
    }
    for (size_t done = 0; done < n;) {
      ssize_t w = ::write(fd, buf.data() + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        out = util::err(write_error_text(errno));
        break;
      }
      done += static_cast<size_t>(w);
    }
    left -= n;
  }
  // The descriptor is always closed, but a close error is reported only when nothing failed
  // earlier.
  if (::close(fd) != 0 && out.ok()) out = util::err(write_error_text(errno));
  if (!out.ok()) return out;
  // The data is padded to whole blocks.
  std::array<char, kBlock> pad{};
  // A 1000-byte file leaves 488 bytes in its last block, so 24 bytes of padding are read and
  // dropped; a size that is a multiple of 512 has none.
  if (size_t rest = static_cast<size_t>(size % kBlock); rest != 0 && !gz.read(pad.data(), kBlock - rest))
    return util::err("the update package is damaged or cut short");
  return {};
}

}  // namespace

// "./a/b/" becomes "a/b". A name is refused if it is empty, absolute, or holds a NUL or backslash,
// or if any component is empty, "." or "..", as in "a//b" and "a/../b".
std::optional<std::string> plain_name(std::string_view name) {
  while (name.starts_with("./")) name.remove_prefix(2);
  while (name.ends_with("/")) name.remove_suffix(1);
  if (name.empty() || name.starts_with("/") || name.find('\0') != std::string_view::npos ||
      name.find('\\') != std::string_view::npos)
    return std::nullopt;
  for (std::string_view rest = name; !rest.empty();) {
    auto slash = rest.find('/');
    auto part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return std::string(name);
}

std::string write_error_text(int err) {
  if (err == ENOSPC || err == EDQUOT) return "There is not enough disk space to install the update";
  return fmt::format("Cannot write the update's files: {}", std::strerror(err));
}

util::Result<Contents> unpack_tar_gz(int fd, const std::filesystem::path& into, const WriteFault& fault,
                                     const Limit& limit, const Cancelled& cancelled) {
  GzFile gz;
  // Only after a successful rewind is the descriptor duplicated, so gzclose closes the copy and
  // the caller's descriptor stays open; a failed seek leaves `gz.f` null.
  int own = ::lseek(fd, 0, SEEK_SET) == 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
  // When gzdopen fails it does not take the copy, so the copy is closed here.
  if (own >= 0 && !(gz.f = gzdopen(own, "rb"))) ::close(own);
  if (!gz.f) return util::err("cannot open the downloaded update");
  Contents out;
  std::set<std::string> folders;
  // Each folder a name lies in, and the name itself when it is a folder.
  auto note_folders = [&](std::string_view rel, bool is_folder) {
    if (!is_folder) {
      auto slash = rel.rfind('/');
      if (slash == std::string_view::npos) return;
      rel = rel.substr(0, slash);
    }
    while (folders.insert(std::string(rel)).second) {
      auto slash = rel.rfind('/');
      if (slash == std::string_view::npos) break;
      rel = rel.substr(0, slash);
    }
  };
  std::string long_name;
  uint64_t taken = 0;
  // Counted before the entry is written, so that a package that would exceed the limit stops
  // short of it.
  auto take = [&](uint64_t size) {
    constexpr uint64_t kDiskBlock = 4096;
    // Whole 4096-byte blocks plus one more per entry: 5000 bytes count as 1 + 1 + 1 = 3 blocks
    // (12288 bytes), and a folder as 1.
    const uint64_t blocks = size / kDiskBlock + (size % kDiskBlock != 0) + 1;
    // The comparison is in blocks of the space left, so it cannot overflow, and `taken` never
    // grows past `limit.bytes`.
    if (blocks > (limit.bytes - taken) / kDiskBlock) return false;
    taken += blocks * kDiskBlock;
    return true;
  };
  for (;;) {
    if (cancelled && cancelled()) return util::err(std::string(kStoppedText));
    std::array<char, kBlock> h{};
    if (!gz.read(h.data(), kBlock)) return util::err("the update package is damaged or cut short");
    // A block of zeros ends the entries; the drain further down consumes the zeros that follow it.
    if (std::all_of(h.begin(), h.end(), [](char c) { return c == 0; })) break;  // end of archive
    if (!checksum_ok(h)) return util::err("the update package is damaged or cut short");
    uint64_t size = 0, mode = 0;
    if (!parse_octal(h.data() + 124, 12, size)) return util::err("the update package is damaged or cut short");
    parse_octal(h.data() + 100, 8, mode);
    char type = h[156];
    // The long name's data is rounded up to whole blocks and kept for the next header only;
    // `continue` skips the checks below for this entry.
    if (type == 'L') {  // GNU: the next entry's long name
      if (size > 4096) return util::err("the update package holds a name that is too long");
      std::vector<char> name(static_cast<size_t>((size + kBlock - 1) / kBlock * kBlock));
      if (!gz.read(name.data(), name.size())) return util::err("the update package is damaged or cut short");
      long_name = field(name.data(), static_cast<size_t>(size));
      continue;
    }
    const bool long_name_used = !long_name.empty();
    std::string name = long_name_used ? long_name : field(h.data(), 100);
    long_name.clear();
    // POSIX ustar ("ustar\0") splits long names into a prefix; GNU headers use those bytes otherwise.
    if (!long_name_used && std::string_view(h.data() + 257, 6) == std::string_view("ustar\0", 6) && h[345] != 0)
      name = field(h.data() + 345, 155) + "/" + name;
    auto rel = plain_name(name);
    if (!rel) return util::err(fmt::format("the update package holds an unsafe name: {}", name));
    auto to = into / std::filesystem::path(*rel);
    std::error_code ec;
    // The budget is charged before anything is created for the entry; every other entry type is
    // refused just below.
    if ((type == '5' || type == '0' || type == '\0') && !take(type == '5' ? 0 : size)) return util::err(limit.refusal);
    if (type == '5') {
      std::filesystem::create_directories(to, ec);
      if (ec) return util::err(write_error_text(ec.value()));
      if (size != 0) return util::err("the update package is damaged or cut short");
      note_folders(*rel, true);
    } else if (type == '0' || type == '\0') {
      std::filesystem::create_directories(to.parent_path(), ec);
      if (ec) return util::err(write_error_text(ec.value()));
      // Any execute bit in the header's mode gives 0755, and none gives 0644; the header's other
      // bits are not used.
      mode_t m = (mode & 0111) ? 0755 : 0644;
      if (auto s = write_entry(gz, to, size, m, fault, cancelled); !s) return s.take_error();
      note_folders(*rel, false);
      out.files.push_back(std::move(*rel));
    } else {
      return util::err(fmt::format("the update package holds an entry that is not a file or folder: {}", name));
    }
  }
  // Read to the end of the compressed stream, so that its check value is verified too.
  std::array<char, kBlock> rest{};
  int got = 0;
  // Reading to the end lets zlib check the stream's trailer, which a stop at the tar end marker
  // would skip.
  while ((got = gzread(gz.f, rest.data(), rest.size())) > 0) {
  }
  int zerr = Z_OK;
  gzerror(gz.f, &zerr);
  if (got < 0 || (zerr != Z_OK && zerr != Z_STREAM_END)) return util::err("the update package is damaged or cut short");
  if (out.files.empty()) return util::err("the update package is empty");
  // The set's order makes the folder list sorted, and it holds each folder once.
  out.folders.assign(folders.begin(), folders.end());
  return out;
}

}  // namespace pelnira::framework::archive

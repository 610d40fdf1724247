#pragma once
// Writes small gzip-compressed tar archives (ustar) for the update tests, including entries a
// package must never carry (links, names that climb out of the folder).
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace pelnira::test {

struct TarEntry {
  std::string name;
  std::string content;
  char type = '0';  // '0' file, '5' folder, '2' symbolic link (content: the target)
  unsigned mode = 0644;
};

// An entry's header; a file's `size` bytes follow it, padded to whole blocks.
inline std::array<char, 512> tar_header(const TarEntry& e, uint64_t size) {
  std::array<char, 512> h{};
  std::snprintf(h.data(), 100, "%s", e.name.c_str());
  std::snprintf(h.data() + 100, 8, "%07o", e.mode);
  std::snprintf(h.data() + 108, 8, "%07o", 0u);
  std::snprintf(h.data() + 116, 8, "%07o", 0u);
  std::snprintf(h.data() + 124, 12, "%011llo", static_cast<unsigned long long>(size));
  std::snprintf(h.data() + 136, 12, "%011o", 0u);
  h[156] = e.type;
  if (e.type == '2') std::snprintf(h.data() + 157, 100, "%s", e.content.c_str());
  std::memcpy(h.data() + 257, "ustar\0" "00", 8);
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (char c : h) sum += static_cast<unsigned char>(c);
  std::snprintf(h.data() + 148, 8, "%06o", sum);
  h[155] = ' ';
  return h;
}

inline std::string tar_bytes(const std::vector<TarEntry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    size_t size = e.type == '0' ? e.content.size() : 0;
    const auto h = tar_header(e, size);
    out.append(h.data(), h.size());
    if (size) {
      out += e.content;
      out.append((512 - size % 512) % 512, '\0');
    }
  }
  out.append(1024, '\0');
  return out;
}

inline std::string gzip(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline std::string tar_gz(const std::vector<TarEntry>& entries) { return gzip(tar_bytes(entries)); }

// A package of `entries` and then `count` files of `size` zero bytes each ("zeros-N"): GiBs of
// zeros take a few MB, as in a decompression bomb. A gzip file may hold several compressed members
// one after another, which a reader takes as one stream; the zeros are copies of one member of a
// MiB, compressed once, so that a package of GiBs is made in moments.
inline std::string tar_gz_with_zeros(const std::vector<TarEntry>& entries, size_t count, uint64_t size) {
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  static const std::string mib_of_zeros = gzip(std::string(kMiB, '\0'));
  std::string head = tar_bytes(entries);
  head.resize(head.size() - 1024);  // without the end of the archive
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    const auto h = tar_header({"zeros-" + std::to_string(i), "", '0', 0644}, size);
    head.append(h.data(), h.size());
    out += gzip(head);
    for (uint64_t n = 0; n < size / kMiB; ++n) out += mib_of_zeros;
    // The rest of a MiB and the padding to whole blocks.
    head.assign(static_cast<size_t>(size % kMiB + (512 - size % 512) % 512), '\0');
  }
  head.append(1024, '\0');
  return out + gzip(head);
}

}  // namespace pelnira::test

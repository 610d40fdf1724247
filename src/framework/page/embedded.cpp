/*
 * Looks up and unpacks the files built into the program. `find` does a binary search over a table
 * that is already sorted by name. `contents` returns a file's bytes, inflating a gzip-stored file
 * with zlib in 64 KiB steps.
 */
#include "framework/page/embedded.hpp"

#include <zlib.h>

#include <algorithm>

namespace pelnira::framework::embedded {

const File* find(std::span<const File> files, std::string_view name) {
  // `lower_bound` gives the first entry not smaller than `name`, so the table must be sorted by
  // name; the equality test afterwards turns that entry into a hit or null.
  auto it = std::lower_bound(files.begin(), files.end(), name, [](const File& f, std::string_view n) { return f.name < n; });
  return it != files.end() && it->name == name ? &*it : nullptr;
}

util::Result<std::string> contents(const File& file) {
  if (!file.gzip) return std::string(file.data);
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return util::err("cannot start inflating");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(file.data.data()));
  z.avail_in = static_cast<uInt>(file.data.size());
  std::string out;
  char buf[64 * 1024];
  int rc = Z_OK;
  // Inflating goes on while zlib reports progress. Only `Z_STREAM_END` counts as complete, so
  // truncated or corrupt data ends in the damaged-file error.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return util::err("the embedded file " + std::string(file.name) + " is damaged");
  return out;
}

}  // namespace pelnira::framework::embedded

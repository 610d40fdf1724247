#pragma once
// Unpacks an update package: a tar archive (ustar or GNU long names), gzip-compressed. Only
// folders and regular files are accepted, every name must stay inside the target folder, and
// the executable bit of a file is kept.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace pelnira::framework::archive {

// A test seam called before each file is written: a non-zero errno fails that write as if the
// system had refused it.
using WriteFault = std::function<int()>;

// The text for a failed write: a full disk is said as such.
std::string write_error_text(int err);

// A name inside a folder as packages and install manifests write it, in its plain form: relative,
// "/"-separated, without empty, "." or ".." parts. "./" at the start and a trailing "/" are
// dropped; anything else that is not plain gives nothing.
std::optional<std::string> plain_name(std::string_view name);

// What a package held, by plain name: its files, and its folders (those it named and those its
// files lie in), each once.
struct Contents {
  std::vector<std::string> files;
  std::vector<std::string> folders;
};

// What an unpacking may take of the disk, counted from the entries' headers before each is
// written: a file's bytes in whole blocks of 4 KiB, and one block for each file and folder.
// Beyond it the unpacking ends with `refusal`.
struct Limit {
  uint64_t bytes = UINT64_MAX;
  std::string refusal;
};

// Asked as an update goes (between entries, and between the pieces of a large file): true stops
// it with `kStoppedText`.
using Cancelled = std::function<bool()>;
inline constexpr std::string_view kStoppedText = "The update was stopped: Pelnira is quitting";

// Unpacks the package open at `fd` (read from its start; the descriptor stays open) into the
// existing, empty folder `into`.
util::Result<Contents> unpack_tar_gz(int fd, const std::filesystem::path& into, const WriteFault& fault = {},
                                     const Limit& limit = {}, const Cancelled& cancelled = {});

}  // namespace pelnira::framework::archive

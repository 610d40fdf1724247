#pragma once
// Unpacks an update package: a tar archive (ustar or GNU long names), gzip-compressed. Only
// folders and regular files are accepted, every name must stay inside the target folder, and
// the executable bit of a file is kept.
#include <filesystem>
#include <functional>

#include "util/result.hpp"

namespace pelnira::framework::archive {

// A test seam called before each file is written: a non-zero errno fails that write as if the
// system had refused it.
using WriteFault = std::function<int()>;

// The text for a failed write: a full disk is said as such.
std::string write_error_text(int err);

// Unpacks `tar_gz` into the existing, empty folder `into`.
util::Status unpack_tar_gz(const std::filesystem::path& tar_gz, const std::filesystem::path& into,
                           const WriteFault& fault = {});

}  // namespace pelnira::framework::archive

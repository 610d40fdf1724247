// Fuzzes what an install reads from outside: the update's signature file (base64 text), the
// program folder's install manifest, and the package itself, which is checked against the
// signature from an open file and unpacked into a scratch folder. The input is the three parts,
// cut at NUL bytes (the package, last, may hold any byte).
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "framework/page/file_scope.hpp"
#include "framework/update/archive.hpp"
#include "framework/update/minisign.hpp"
#include "framework/update/program_folder.hpp"
#include "fuzz/fuzz_support.hpp"

using namespace pelnira;
namespace fs = std::filesystem;

namespace {

// Made once and removed at exit; the name is kept in static storage that outlives every object.
char g_scratch[4096];

const fs::path& scratch() {
  static const fs::path dir = [] {
    std::snprintf(g_scratch, sizeof g_scratch, "%s/pelnira-fuzz-package-XXXXXX", fs::temp_directory_path().c_str());
    if (!::mkdtemp(g_scratch)) std::abort();
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(g_scratch, ec);
    });
    return fs::path(g_scratch);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::quiet_log();
  auto parts = fuzz::split_parts(fuzz::as_text(data, size), 3);
  const std::string& package = parts[2];

  if (auto m = framework::program_folder::parse_manifest(parts[1]); m) {
    // What is read back is what would be written.
    auto again = framework::program_folder::parse_manifest(framework::program_folder::to_json(*m));
    if (!again || *again != *m) std::abort();
  }

  framework::file_scope::Fd fd(::memfd_create("package", MFD_CLOEXEC));
  if (fd.get() < 0) std::abort();
  for (size_t done = 0; done < package.size();) {
    ssize_t n = ::write(fd.get(), package.data() + done, package.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
  if (auto sig = framework::minisign::parse_signature(parts[0]); sig) {
    // A key with the signature's own id, so the check goes past the id to the bytes.
    framework::minisign::PublicKey key;
    key.key_id = sig->key_id;
    key.key.fill(0x5a);
    (void)framework::minisign::verify_fd(key, *sig, fd.get());
  }

  const fs::path into = scratch() / "files";
  std::error_code ec;
  fs::remove_all(into, ec);
  fs::create_directory(into, ec);
  if (auto c = framework::archive::unpack_tar_gz(fd.get(), into); c) {
    // Every name unpacked stays inside the scratch folder.
    for (const auto& name : c->files)
      if (!framework::archive::plain_name(name) || !fs::is_regular_file(fs::symlink_status(into / name, ec)))
        std::abort();
  }
  return 0;
}

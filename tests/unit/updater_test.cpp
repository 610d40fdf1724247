// The updater's signature check, package unpacking, the swap of the installed program's files
// among the user's, and the whole download and install against the stand-in service. Keys are
// made by the tests (libsodium), except the stand-in's own test key in the last group.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <csignal>
#include <fstream>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "dev-service/dev_service.hpp"
#include "dev-service/update_signing.hpp"
#include "framework/app.hpp"
#include "framework/desktop/gui_module.hpp"
#include "framework/log.hpp"
#include "framework/page/file_scope.hpp"
#include "framework/page/ipc.hpp"
#include "framework/page/page_facilities.hpp"
#include "framework/process_control.hpp"
#include "framework/update/minisign.hpp"
#include "framework/update/program_folder.hpp"
#include "framework/update/updater.hpp"
#include "test_support/error_of.hpp"
#include "test_support/files.hpp"
#include "test_support/invoke.hpp"
#include "test_support/missing_part.hpp"
#include "test_support/small_disk.hpp"
#include "test_support/stripped.hpp"
#include "test_support/tar_gz.hpp"
#include "test_support/temp_dir.hpp"
#include "util/base64.hpp"

namespace pelnira {
namespace {

namespace fs = std::filesystem;
namespace minisign = framework::minisign;
namespace updater = framework::updater;
namespace file_scope = framework::file_scope;
using dev_service::SigningKey;
using test::TarEntry;

std::span<const uint8_t> bytes_of(const std::string& s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

std::string decode(const std::string& b64) {
  auto d = util::base64_decode(b64);
  return std::string(d->begin(), d->end());
}
std::string encode(const std::string& s) { return util::base64_encode(bytes_of(s)); }

// One line of a signature file replaced (lines counted from 0).
std::string with_line(const std::string& sig_b64, size_t line, const std::string& text) {
  std::string file = decode(sig_b64), out;
  size_t n = 0, at = 0;
  while (at < file.size()) {
    size_t nl = file.find('\n', at);
    out += (n == line ? text : file.substr(at, nl - at)) + "\n";
    at = nl + 1;
    ++n;
  }
  return encode(out);
}

TEST(Minisign, VerifiesBothFormsAndRefusesEveryAlteration) {
  const SigningKey key = dev_service::new_signing_key();
  SigningKey other = dev_service::new_signing_key();
  SigningKey same_id = dev_service::new_signing_key();
  same_id.key_id = key.key_id;
  const std::string data = "the update package's bytes";
  auto pk = minisign::parse_public_key(dev_service::public_key_file_base64(key));
  ASSERT_TRUE(pk.ok()) << pk.error();
  EXPECT_EQ(dev_service::public_key_file_base64(key).size(), 152u);

  for (bool prehashed : {false, true}) {
    SCOPED_TRACE(prehashed ? "prehashed" : "plain");
    const std::string good = dev_service::sign_file_base64(key, bytes_of(data), prehashed);
    auto sig = minisign::parse_signature(good);
    ASSERT_TRUE(sig.ok()) << sig.error();
    EXPECT_EQ(sig->prehashed, prehashed);
    EXPECT_TRUE(minisign::verify(*pk, *sig, bytes_of(data)).ok());

    std::string altered = data;
    altered[3] ^= 0x20;
    EXPECT_EQ(test::error_of(minisign::verify(*pk, *sig, bytes_of(altered))),
              "the update's signature does not match its contents");
    EXPECT_FALSE(minisign::verify(*pk, *sig, bytes_of(data.substr(0, data.size() - 1))).ok());

    auto by_other = minisign::parse_signature(dev_service::sign_file_base64(other, bytes_of(data), prehashed));
    EXPECT_EQ(test::error_of(minisign::verify(*pk, *by_other, bytes_of(data))),
              "the update is signed with another key than the one this program trusts");
    auto by_same_id = minisign::parse_signature(dev_service::sign_file_base64(same_id, bytes_of(data), prehashed));
    EXPECT_EQ(test::error_of(minisign::verify(*pk, *by_same_id, bytes_of(data))),
              "the update's signature does not match its contents");

    auto comment = minisign::parse_signature(with_line(good, 2, "trusted comment: timestamp:1\tfile:other.tar.gz"));
    ASSERT_TRUE(comment.ok());
    EXPECT_EQ(test::error_of(minisign::verify(*pk, *comment, bytes_of(data))),
              "the update's signature has an altered trusted comment");
  }

  // The other form's algorithm bytes on the same signature: the check fails, never passes.
  auto plain = minisign::parse_signature(dev_service::sign_file_base64(key, bytes_of(data), false));
  plain->prehashed = true;
  EXPECT_FALSE(minisign::verify(*pk, *plain, bytes_of(data)).ok());
}

TEST(Minisign, MalformedFilesAreRefused) {
  const SigningKey key = dev_service::new_signing_key();
  const std::string good = dev_service::sign_file_base64(key, bytes_of(std::string("x")));
  struct Case {
    const char* what;
    std::string sig;
  } cases[] = {
      {"not base64", "%%%"},
      {"empty", ""},
      {"two lines", encode("untrusted comment: x\nRWQ=\n")},
      {"no trusted comment", with_line(good, 2, "comment: x")},
      {"short signature line", with_line(good, 1, "RUQAAAAAAAAAAA==")},
      {"unknown algorithm", with_line(good, 1, encode(std::string(74, 'Z')))},
      {"short global signature", with_line(good, 3, "AAAA")},
  };
  for (const auto& c : cases) EXPECT_FALSE(minisign::parse_signature(c.sig).ok()) << c.what;
  EXPECT_FALSE(minisign::parse_public_key("").ok());
  EXPECT_FALSE(minisign::parse_public_key(encode("untrusted comment: k\nRWQ=\n")).ok());
  // A signature file is not a key.
  EXPECT_FALSE(minisign::parse_public_key(good).ok());
}

TEST(Minisign, VerifiesAnOpenFileInBothForms) {
  test::TempDir dir;
  const SigningKey key = dev_service::new_signing_key();
  std::string data(300'000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  auto file = dir.path() / "pkg";
  auto verify = [&](const std::string& sig) {
    file_scope::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    return minisign::verify_fd(*minisign::parse_public_key(dev_service::public_key_file_base64(key)),
                               *minisign::parse_signature(sig), fd.get());
  };
  test::write_text(file, data);
  for (bool prehashed : {false, true})
    EXPECT_TRUE(verify(dev_service::sign_file_base64(key, bytes_of(data), prehashed)).ok()) << prehashed;
  test::write_text(file, data.substr(0, data.size() - 10));
  for (bool prehashed : {false, true})
    EXPECT_FALSE(verify(dev_service::sign_file_base64(key, bytes_of(data), prehashed)).ok()) << prehashed;
}

// This process's memory and reads, from /proc: the peak resident size is reset to the present one.
struct Footprint {
  static uint64_t status_kb(std::string_view field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
      if (line.starts_with(field)) return std::stoull(line.substr(field.size() + 1));
    return 0;
  }
  static uint64_t bytes_read() {
    std::ifstream in("/proc/self/io");
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("rchar:")) return std::stoull(line.substr(6));
    return 0;
  }
  Footprint() {
    std::ofstream("/proc/self/clear_refs") << "5";
    base_kb = status_kb("VmRSS");
    read_before = bytes_read();
  }
  uint64_t peak_growth() const { return (status_kb("VmHWM") - base_kb) * 1024; }
  uint64_t read() const { return bytes_read() - read_before; }
  uint64_t base_kb, read_before;
};

// A 900 MiB package (a sparse file) signed in the plain form by another key: refused without a
// byte of it read. One the key did sign is verified without holding it in memory twice.
TEST(Minisign, TheKeyIdIsComparedBeforeThePackageIsRead) {
  test::TempDir dir;
  const SigningKey key = dev_service::new_signing_key();
  auto pk = *minisign::parse_public_key(dev_service::public_key_file_base64(key));
  auto file = dir.path() / "pkg";
  const std::string some = "x";
  {
    file_scope::Fd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(::ftruncate(fd.get(), off_t{900} << 20), 0);
    auto other = *minisign::parse_signature(
        dev_service::sign_file_base64(dev_service::new_signing_key(), bytes_of(some), /*prehashed=*/false));
    Footprint f;
    EXPECT_EQ(minisign::verify_fd(pk, other, fd.get()).error(),
              "the update is signed with another key than the one this program trusts");
    EXPECT_LT(f.read(), 4096u);
    EXPECT_LT(f.peak_growth(), uint64_t{16} << 20);
  }
  constexpr size_t kSize = size_t{48} << 20;
  std::string sig;
  {
    std::string data(kSize, '\0');
    for (size_t i = 0; i < data.size(); i += 4096) data[i] = static_cast<char>(i >> 12);
    test::write_text(file, data);
    sig = dev_service::sign_file_base64(key, bytes_of(data), /*prehashed=*/false);
  }
  file_scope::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  Footprint f;
  EXPECT_TRUE(minisign::verify_fd(pk, *minisign::parse_signature(sig), fd.get()).ok());
  EXPECT_LT(f.peak_growth(), kSize + kSize / 2);
}

// ---- install --------------------------------------------------------------------------------

namespace program_folder = framework::program_folder;

// Every name below `root` with each file's text (a folder's ends in "/"): all a folder holds.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    auto name = fs::relative(e.path(), root).string();
    if (e.is_symlink()) out[name] = "-> " + fs::read_symlink(e.path()).string();
    else if (e.is_directory()) out[name + "/"] = "";
    else if (e.is_regular_file()) out[name] = test::read_text(e.path());
    else out[name] = "(neither a file nor a folder)";
  }
  return out;
}

// The next version's program as the packages carry it: it starts here, and answers the updater's
// question as version 0.99.0.
const std::string kNewProgram = "#!/bin/sh\necho 0.99.0\n";

// A program installed in "Pelnira" (with its manifest, as an installer leaves it) among the
// user's files, in it and beside it, and a signed package of the next version.
class Install : public ::testing::Test {
 public:
  void SetUp() override {
    request.update.version = "0.99.0";
    lay_out();
  }
  void lay_out() {
    std::error_code ec;
    fs::remove_all(install, ec);
    test::write_text(install / "pelnira", "old program");
    ::chmod((install / "pelnira").c_str(), 0755);
    test::write_text(install / "data" / "apps.json", "old apps");
    test::write_text(install / "lib" / "old.so", "old library");
    ASSERT_TRUE(program_folder::write_manifest(install, installed_manifest).ok());
    for (const auto& [name, text] : user_files) test::write_text(dir.path() / name, text);
    write_package(test::tar_gz({{"data", "", '5', 0755},
                                {"data/apps.json", "new apps"},
                                {"pelnira", kNewProgram, '0', 0755},
                                {"./extra/readme.txt", "hello"}}));
  }
  // Signed with the test's key unless `signed_bytes` says what was signed instead.
  void write_package(const std::string& bytes, std::optional<std::string> signed_bytes = std::nullopt) {
    test::write_text(package, bytes);
    request.update.signature = dev_service::sign_file_base64(key, bytes_of(signed_bytes.value_or(bytes)));
  }
  util::Result<updater::Installed> run(const updater::InstallFaults& faults = {}) {
    file_scope::Fd fd(::open(package.c_str(), O_RDONLY | O_CLOEXEC));
    return updater::install_package(fd.get(), request, faults);
  }
  void expect_user_files() {
    for (const auto& [name, text] : user_files) EXPECT_EQ(test::read_text(dir.path() / name), text) << name;
  }
  void expect_untouched() {
    EXPECT_EQ(test::read_text(install / "pelnira"), "old program");
    EXPECT_EQ(test::read_text(install / "data" / "apps.json"), "old apps");
    EXPECT_EQ(test::read_text(install / "lib" / "old.so"), "old library");
    EXPECT_FALSE(fs::exists(install / "extra"));
    EXPECT_FALSE(fs::exists(updater::staging_dir(install)));
    EXPECT_FALSE(fs::exists(updater::old_dir(install)));
    auto m = program_folder::read_manifest(install);
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_EQ(*m, installed_manifest);
    expect_user_files();
  }
  // A start of the installed version that comes up.
  void start_and_come_up() {
    updater::settle_at_start(install);
    updater::came_up(install);
  }
  void expect_new_version() {
    EXPECT_EQ(test::read_text(install / "pelnira"), kNewProgram);
    EXPECT_EQ(::access((install / "pelnira").c_str(), X_OK), 0);
    EXPECT_EQ(test::read_text(install / "data" / "apps.json"), "new apps");
    EXPECT_EQ(test::read_text(install / "extra" / "readme.txt"), "hello");
    EXPECT_FALSE(fs::exists(install / "lib"));  // only the previous version had it
    auto m = program_folder::read_manifest(install);
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_EQ(*m, (program_folder::Manifest{"0.99.0", {"data/apps.json", "extra/readme.txt", "pelnira"}, {"data", "extra"}}));
    expect_user_files();
  }

  // In memory where the machine has it: an install syncs its folder at every rename, and the kill
  // test runs hundreds of installs. Programs must be able to run there: an install runs the new one.
  static fs::path scratch_root() {
    struct statvfs st {};
    if (::statvfs("/dev/shm", &st) == 0 && !(st.f_flag & ST_NOEXEC)) return "/dev/shm";
    return fs::temp_directory_path();
  }
  test::TempDir dir{scratch_root()};
  fs::path install = dir.path() / "Pelnira";
  fs::path package = dir.path() / "update.tar.gz";
  SigningKey key = dev_service::new_signing_key();
  updater::InstallRequest request{
      {}, dev_service::public_key_file_base64(key), {}, dir.path() / "Pelnira", "pelnira"};
  const program_folder::Manifest installed_manifest{"0.23.0", {"data/apps.json", "lib/old.so", "pelnira"}, {"data", "lib"}};
  // Beside the program, in its folder and in folders named like the updater's own.
  const std::vector<std::pair<std::string, std::string>> user_files = {
      {"Pelnira/tax-return.pdf", "numbers"},
      {"Pelnira/photos/beach.jpg", "sand"},
      {"Pelnira/data/my-notes.txt", "mine"},
      {"Pelnira.old/keep.txt", "not the updater's"},
      {"Pelnira.update/keep.txt", "not the updater's either"},
      {"neighbour.txt", "next door"},
  };
};

TEST_F(Install, ReplacesOnlyTheInstalledFilesAndKeepsTheUsersThroughARestart) {
  auto r = run();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->program, install / "pelnira");
  expect_new_version();
  EXPECT_FALSE(fs::exists(updater::staging_dir(install)));

  // The new version could not start: the previous one comes back whole, the user's files stay.
  ASSERT_TRUE(updater::roll_back(*r).ok());
  expect_untouched();

  // Installed again and started: the previous version goes once the start has come up, and
  // nothing else, at every start.
  ASSERT_TRUE(run().ok());
  EXPECT_EQ(updater::settle_at_start(install), updater::AtStart::OnTrial);
  EXPECT_TRUE(fs::exists(updater::old_dir(install)));
  expect_new_version();
  updater::came_up(install);
  for (int start = 0; start < 2; ++start) {
    EXPECT_EQ(updater::settle_at_start(install), updater::AtStart::Run);
    EXPECT_FALSE(fs::exists(updater::old_dir(install)));
    expect_new_version();
  }
}

// The first start of an installed update's version that ends before it comes up (a fatal error,
// a crash, a kill): the next start puts the previous version back, whole, and must start it.
// One that comes up keeps the new version; one that never started is still tried.
TEST_F(Install, AnUpdatesVersionWhoseFirstStartDidNotComeUpIsRolledBack) {
  ASSERT_TRUE(run().ok());
  EXPECT_TRUE(program_folder::update_waiting(install));
  EXPECT_EQ(updater::settle_at_start(install), updater::AtStart::OnTrial);
  EXPECT_EQ(updater::settle_at_start(install), updater::AtStart::StartAgain);
  expect_untouched();
  EXPECT_EQ(updater::settle_at_start(install), updater::AtStart::Run);
  expect_untouched();

  // Installed, and the program ended before its restart: the next start is the new version's first.
  ASSERT_TRUE(run().ok());
  updater::came_up(install);  // no start of it is on trial: nothing is taken for proven
  EXPECT_TRUE(fs::exists(updater::old_dir(install)));
  EXPECT_EQ(updater::settle_at_start(install), updater::AtStart::OnTrial);
  updater::came_up(install);
  EXPECT_EQ(updater::settle_at_start(install), updater::AtStart::Run);
  expect_new_version();
  EXPECT_FALSE(fs::exists(updater::old_dir(install)));
}

TEST_F(Install, AFolderWithoutAnInstallManifestIsNeverChanged) {
  const auto manifest = install / program_folder::kManifestName;
  struct Case {
    const char* what;
    std::optional<std::string> manifest;  // none: no manifest at all
    const char* error_start;
  } cases[] = {
      {"none", std::nullopt, "The program's folder "},  // ... was not set up by an install
      {"not JSON", "pelnira\n", "The program's list of installed files is damaged"},
      {"climbs out", R"({"version": "0.23.0", "files": ["pelnira", "../neighbour.txt"]})",
       "The program's list of installed files is damaged"},
      {"absolute", R"({"version": "0.23.0", "files": ["/etc/passwd"]})", "The program's list of installed files is damaged"},
      {"the updater's own", R"({"version": "0.23.0", "files": [".pelnira-previous/x"]})",
       "The program's list of installed files is damaged"},
      {"version as a path", R"({"version": "../../x", "files": ["pelnira"]})",
       "The program's list of installed files is damaged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.manifest) test::write_text(manifest, *c.manifest);
    else fs::remove(manifest);
    auto r = run();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind(c.error_start, 0), 0u) << r.error();
    EXPECT_EQ(test::read_text(install / "pelnira"), "old program");
    EXPECT_FALSE(fs::exists(install / "extra"));
    EXPECT_FALSE(fs::exists(updater::staging_dir(install)));
    EXPECT_FALSE(fs::exists(updater::old_dir(install)));
    expect_user_files();
  }
}

// The user's files where the new version would put its own, and links out of the folder: refused
// before anything moves, and nothing outside the folder is reached.
TEST_F(Install, NeverReplacesTheUsersFilesOrFollowsALinkOutOfTheFolder) {
  const auto outside = dir.path() / "outside";
  test::write_text(outside / "apps.json", "outside apps");
  test::write_text(outside / "old.so", "outside library");
  struct Case {
    const char* what;
    std::function<void()> lay_out, put_back;
    const char* name;
  } cases[] = {
      {"a file of the user's", [&] { test::write_text(install / "extra" / "readme.txt", "the user's"); },
       [&] { fs::remove_all(install / "extra"); }, "extra/readme.txt"},
      {"a file where a folder goes", [&] { test::write_text(install / "extra", "the user's"); },
       [&] { fs::remove(install / "extra"); }, "extra"},
      {"a link for a folder",
       [&] {
         fs::rename(install / "data", dir.path() / "data-aside");
         fs::create_directory_symlink(outside, install / "data");
       },
       [&] {
         fs::remove(install / "data");
         fs::rename(dir.path() / "data-aside", install / "data");
       },
       "data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.lay_out();
    auto r = run();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), fmt::format("The update would replace {} in the program's folder, which the installed "
                                     "program did not put there: move it away and try again",
                                     c.name));
    c.put_back();
    expect_untouched();
  }
  // A folder of the old version turned into a link: the old file is not taken from beyond it.
  fs::rename(install / "lib", dir.path() / "lib-aside");
  fs::create_directory_symlink(outside, install / "lib");
  ASSERT_TRUE(run().ok());
  start_and_come_up();
  EXPECT_EQ(test::read_text(outside / "apps.json"), "outside apps");
  EXPECT_EQ(test::read_text(outside / "old.so"), "outside library");
  EXPECT_TRUE(fs::is_symlink(install / "lib"));
}

// What the installed manifest lists as a file is now a folder, a link or a FIFO of the user's:
// the update is refused before anything moves, and it stays where it is.
TEST_F(Install, ANameTheInstallListsAsAFileThatIsNoLongerAFileIsLeftAlone) {
  struct Case {
    const char* what;
    const char* name;
    std::function<void(const fs::path&)> lay_out;
  } cases[] = {
      {"a folder", "photos", [](const fs::path&) {}},  // the user's, with their photo in it
      {"a link", "link", [&](const fs::path& p) { fs::create_symlink(dir.path() / "neighbour.txt", p); }},
      {"a FIFO", "fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    lay_out();
    c.lay_out(install / c.name);
    auto listed = installed_manifest;
    listed.files.push_back(c.name);
    std::sort(listed.files.begin(), listed.files.end());
    ASSERT_TRUE(program_folder::write_manifest(install, listed).ok());
    const auto before = tree(dir.path());
    auto r = run();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), fmt::format("The update would replace {} in the program's folder, which the installed "
                                     "program did not put there: move it away and try again",
                                     c.name));
    for (int start = 0; start < 2; ++start) updater::settle_at_start(install);
    EXPECT_EQ(tree(dir.path()), before);
  }
}

TEST_F(Install, FoldersNamedLikeTheUpdatersOwnAreLeftAlone) {
  // Beside the folder (the user's files above) and inside it, without the updater's marker.
  test::write_text(install / ".pelnira-previous" / "mine.txt", "mine");
  for (int start = 0; start < 2; ++start) updater::settle_at_start(install);
  EXPECT_EQ(test::read_text(install / ".pelnira-previous" / "mine.txt"), "mine");
  expect_user_files();
  auto r = run();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("is there already and is not the updater's own folder"), std::string::npos) << r.error();
  EXPECT_EQ(test::read_text(install / ".pelnira-previous" / "mine.txt"), "mine");
  EXPECT_EQ(test::read_text(install / "pelnira"), "old program");
  fs::remove_all(install / ".pelnira-previous");
  expect_untouched();
}

TEST_F(Install, AFailureAtAnyStepLeavesTheInstalledProgramAndTheUsersFiles) {
  using S = updater::InstallStep;
  for (S step : {S::Stage, S::Unpack, S::Sync, S::KeepOld, S::Commit}) {
    for (int err : {ENOSPC, EIO}) {
      SCOPED_TRACE(static_cast<int>(step));
      updater::InstallFaults faults;
      faults.at = [&](S s) { return s == step ? err : 0; };
      auto r = run(faults);
      ASSERT_FALSE(r.ok());
      if (err == ENOSPC) EXPECT_EQ(r.error(), "There is not enough disk space to install the update");
      else EXPECT_NE(r.error().find("Input/output error"), std::string::npos) << r.error();
      expect_untouched();
    }
  }
  // Each file moved in the swap, in turn, fails.
  int moves = 0;
  for (int fail_at = 1;; ++fail_at) {
    SCOPED_TRACE(fail_at);
    int n = 0;
    updater::InstallFaults faults;
    faults.at = [&](S s) { return s == S::Swap && ++n == fail_at ? EIO : 0; };
    auto r = run(faults);
    if (r.ok()) break;
    moves = fail_at;
    expect_untouched();
  }
  EXPECT_EQ(moves, 6);  // three files out, three in
  expect_new_version();
  ASSERT_TRUE(updater::roll_back({install, updater::old_dir(install), install / "pelnira"}).ok());
  // The disk fills while the second file is written.
  updater::InstallFaults faults;
  int writes = 0;
  faults.write = [&] { return ++writes == 2 ? ENOSPC : 0; };
  EXPECT_EQ(run(faults).error(), "There is not enough disk space to install the update");
  expect_untouched();
}

// The program is killed in the middle of the swap: the next start puts the previous version back.
TEST_F(Install, AnUpdateCutOffHalfWayIsUndoneAtTheNextStart) {
  for (int cut_at : {1, 3, 5, 6}) {
    SCOPED_TRACE(cut_at);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int n = 0;
      updater::InstallFaults faults;
      faults.at = [&](updater::InstallStep s) {
        if (s == updater::InstallStep::Swap && ++n == cut_at) ::_exit(0);
        return 0;
      };
      (void)run(faults);
      ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(fs::exists(updater::old_dir(install)));
    EXPECT_EQ(updater::settle_at_start(install), updater::AtStart::StartAgain);
    expect_untouched();
  }
}

// Run in a child killed just before the `n`th change it makes to the program's folder (from 1):
// whether it got that far.
bool killed_at(int n, const std::function<void()>& work) {
  pid_t child = ::fork();
  if (child == 0) {
    int changes = 0;
    program_folder::set_change_hook([&] {
      if (++changes == n) ::raise(SIGKILL);
    });
    work();
    ::_exit(0);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) ADD_FAILURE() << "the child did not run";
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// An update (or an update and its roll-back, its first start, the roll-back at the start after a
// first start that did not come up, or the removal of the previous version once it has) killed at
// any change, then the start after it killed at any change of its recovery: the start after that
// finds one whole version, every file of the user's, and nothing else.
TEST_F(Install, AKillAtAnyPointOfAnUpdateAndOfItsRecoveryLeavesOneWholeVersion) {
  const auto old_version = tree(dir.path());
  ASSERT_TRUE(run().ok());
  start_and_come_up();
  const auto new_version = tree(dir.path());
  auto installed = [&] { ASSERT_TRUE(run().ok()); };
  auto on_trial = [&] {
    installed();
    ASSERT_EQ(updater::settle_at_start(install), updater::AtStart::OnTrial);
  };
  struct Case {
    const char* what;
    std::function<void()> before, work;  // `before` is not cut off
    int least_points;
  } cases[] = {
      {"update", [] {}, [&] { (void)run(); }, 10},
      {"roll-back", installed, [&] { (void)updater::roll_back({install, updater::old_dir(install), install / "pelnira"}); },
       10},
      {"first start", installed, [&] { updater::settle_at_start(install); }, 0},
      {"roll-back at the next start", on_trial, [&] { updater::settle_at_start(install); }, 10},
      {"come up", on_trial, [&] { updater::came_up(install); }, 5},
  };
  for (const auto& c : cases) {
    int points = 0;
    auto cut_work_at = [&](int n) {
      lay_out();
      c.before();
      return killed_at(n, c.work);
    };
    for (int work_at = 1; cut_work_at(work_at); ++work_at) {
      points = work_at;
      for (int start_at = 1;; ++start_at) {
        SCOPED_TRACE(fmt::format("{}, killed at change {}, its recovery at change {}", c.what, work_at, start_at));
        if (start_at > 1) ASSERT_TRUE(cut_work_at(work_at));
        const bool cut = killed_at(start_at, [&] { updater::settle_at_start(install); });
        start_and_come_up();
        const auto now = tree(dir.path());
        if (now != old_version && now != new_version) {
          ADD_FAILURE() << "neither version whole: " << ::testing::PrintToString(now);
          return;
        }
        if (!cut) break;
      }
    }
    EXPECT_GT(points, c.least_points) << c.what;  // every step was cut off at least once
  }
}

std::string noise(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u;
  for (auto& c : s) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}
std::string half_of(const std::string& s) { return s.substr(0, s.size() / 2); }
std::string drop_last(const std::string& s, size_t n) { return s.substr(0, s.size() - n); }

TEST_F(Install, RefusesPackagesThatAreUnsignedDamagedIncompleteOrUnsafe) {
  const std::string good = test::tar_gz({{"pelnira", "p", '0', 0755}});
  struct Case {
    const char* what;
    std::string bytes;
    const char* error;
    std::optional<std::string> signed_bytes = std::nullopt;
  } cases[] = {
      {"not what was signed", good, "the update's signature does not match its contents", good + " "},
      {"cut in half", half_of(test::tar_gz({{"pelnira", noise(100'000), '0', 0755}})),
       "the update package is damaged or cut short"},
      {"trailer cut", drop_last(good, 4), "the update package is damaged or cut short"},
      {"not gzip", "plain words, neither gzip nor tar", "the update package is damaged or cut short"},
      {"no program", test::tar_gz({{"other", "x", '0', 0755}}), "The update package does not hold the program pelnira"},
      {"climbs out", test::tar_gz({{"pelnira", "p", '0', 0755}, {"../escaped", "x"}}),
       "the update package holds an unsafe name: ../escaped"},
      {"absolute", test::tar_gz({{"/tmp/abs", "x"}}), "the update package holds an unsafe name: /tmp/abs"},
      {"link", test::tar_gz({{"pelnira", "/bin/sh", '2'}}),
       "the update package holds an entry that is not a file or folder: pelnira"},
      {"its own manifest", test::tar_gz({{"pelnira", "p", '0', 0755}, {".pelnira-install.json", "{}"}}),
       "The update package holds a name the updater keeps for itself: .pelnira-install.json"},
      // A start removes what a cut-off write of the manifest leaves, and the work folders are the
      // updater's.
      {"a temporary of its manifest", test::tar_gz({{"pelnira", "p", '0', 0755}, {".pelnira-install.json.tmp12345678", "{}"}}),
       "The update package holds a name the updater keeps for itself: .pelnira-install.json.tmp12345678"},
      {"in its work folder", test::tar_gz({{"pelnira", "p", '0', 0755}, {".pelnira-update/files/pelnira", "x"}}),
       "The update package holds a name the updater keeps for itself: .pelnira-update/files/pelnira"},
      {"empty", test::tar_gz({}), "the update package is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_package(c.bytes, c.signed_bytes);
    auto r = run();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    expect_untouched();
    EXPECT_FALSE(fs::exists(dir.path() / "escaped"));
  }
}

// The new version's program runs once before the swap: one that does not start here, or does not
// say it is the update's version, is refused and nothing changes.
TEST_F(Install, AProgramThatCannotStartHereIsRefusedBeforeAnythingMoves) {
  request.start_patience = std::chrono::seconds(2);
  const std::string prefix = "The new version cannot start on this computer, so the update was not installed: ";
  struct Case {
    const char* what;
    std::string program;
    std::string why;  // part of the error after the prefix
  } cases[] = {
      {"a library it needs is missing",
       test::read_text(fs::path(PELNIRA_BINARY_DIR) / "tests" / "pelnira-needs-vanished-library"),
       "it ended with status 127: "},
      {"not a program of this system", "plain words\n", "it cannot be started: Exec format error"},
      {"ends with a failure", "#!/bin/sh\necho 'something is wrong' >&2\nexit 3\n", "it ended with status 3: something is wrong"},
      {"another version", "#!/bin/sh\necho 0.23.0\n", "it says it is version 0.23.0, not 0.99.0"},
      {"says nothing", "#!/bin/sh\nexit 0\n", "it did not say its version"},
      {"does not end", "#!/bin/sh\nsleep 30\necho 0.99.0\n", "it did not answer within 2 seconds"},
  };
  ASSERT_FALSE(cases[0].program.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_package(test::tar_gz({{"pelnira", c.program, '0', 0755}, {"data/apps.json", "new apps"}}));
    auto r = run();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind(prefix + c.why, 0), 0u) << r.error();
    expect_untouched();
  }
  // The loader's own words say what is missing.
  write_package(test::tar_gz({{"pelnira", cases[0].program, '0', 0755}}));
  EXPECT_NE(run().error().find("libpelnira_test_vanished.so: cannot open shared object file"), std::string::npos);
}

// The next version as the build makes it (without its debug sections), with a desktop module and a
// crash monitor beside it: its probe opens the module and starts the monitor as a start of it
// would, so a package whose module or monitor cannot is refused, naming the file and why, and
// nothing changes.
TEST_F(Install, APackageWhoseDesktopModuleOrCrashMonitorCannotStartIsRefused) {
  const fs::path build = PELNIRA_BINARY_DIR;
  const std::string next_version =
      test::stripped_program(build / "tests" / "pelnira-next-version", dir.path() / "pelnira-next-version");
  ASSERT_FALSE(next_version.empty());
  // The program's part of every package, compressed once: a gzip stream may follow another.
  std::string head = test::tar_bytes({{"pelnira", next_version, '0', 0755}});
  head.resize(head.size() - 1024);  // without the end of the archive
  const std::string program_part = test::gzip(head);
  const std::string module = test::read_text(build / "pelnira-gui.so");
  const std::string monitor = test::read_text(build / "pelnira-crash-monitor");
  const std::string not_a_program(20, 'x');
  const auto staged = updater::staging_dir(install) / "files";
  const std::string prefix = "The new version cannot start on this computer, so the update was not installed: it ended with status 1: ";
  struct Case {
    const char* what;
    std::vector<TarEntry> beside;  // beside the program
    std::string why;               // part of the error after the prefix; empty: installed
  };
  std::vector<Case> cases = {
      {"a module and a monitor that work",
       {{"pelnira-gui.so", module, '0', 0755}, {"pelnira-crash-monitor", monitor, '0', 0755}}, ""},
      {"a monitor that is not a program",
       {{"pelnira-gui.so", module, '0', 0755}, {"pelnira-crash-monitor", not_a_program, '0', 0755}},
       fmt::format("the crash monitor {} cannot start: it cannot be started: Exec format error",
                   (staged / "pelnira-crash-monitor").string())},
      {"a monitor whose library is missing",
       {{"pelnira-gui.so", module, '0', 0755},
        {"pelnira-crash-monitor", test::read_text(build / "tests" / "pelnira-needs-vanished-library"), '0', 0755}},
       fmt::format("the crash monitor {} cannot start: it ended with status 127: ", (staged / "pelnira-crash-monitor").string())},
  };
#ifdef PELNIRA_WITH_GUI
  const std::string cannot_open = fmt::format("the desktop module {} cannot be opened: ", (staged / "pelnira-gui.so").string());
  cases.push_back({"no module", {{"pelnira-crash-monitor", monitor, '0', 0755}}, cannot_open});
  cases.push_back({"a module that is not a library",
                   {{"pelnira-gui.so", not_a_program, '0', 0755}, {"pelnira-crash-monitor", monitor, '0', 0755}},
                   cannot_open});
  cases.push_back({"another build's module",
                   {{"pelnira-gui.so", test::read_text(PELNIRA_OTHER_BUILD_GUI_MODULE), '0', 0755},
                    {"pelnira-crash-monitor", monitor, '0', 0755}},
                   fmt::format("{} is not this build's desktop module: its table is version {}, this program reads {}",
                               (staged / "pelnira-gui.so").string(), framework::gui::kTableVersion + 1,
                               framework::gui::kTableVersion)});
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_package(program_part + test::gzip(test::tar_bytes(c.beside)));
    auto r = run();
    if (c.why.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_TRUE(program_folder::read_manifest(install)->files ==
                  (std::vector<std::string>{"pelnira", "pelnira-crash-monitor", "pelnira-gui.so"}));
      ASSERT_TRUE(updater::roll_back(*r).ok());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().rfind(prefix + c.why, 0), 0u) << r.error();
    }
    expect_untouched();
  }
  // The loader's own words for a monitor it cannot start.
  write_package(program_part + test::gzip(test::tar_bytes(cases[2].beside)));
  const auto said = run().error();
  EXPECT_NE(said.find("libpelnira_test_vanished.so: cannot open shared object file"), std::string::npos) << said;
}

// A package that unpacks to far more than it weighs, on a small disk: the unpacking stops before
// it would leave less than 64 MB free (judged as it unpacks, from each entry's size), also where
// it would fit, and leaves the disk as it was.
TEST(InstallOnASmallDisk, AnUnpackingThatWouldFillTheDiskStopsShortOfIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "a small disk is a tmpfs, which needs root to mount";
  test::SmallDisk disk(size_t{80} << 20);
  if (!disk.mounted()) PELNIRA_MISSING(disk.why());
  const auto install = disk.path() / "Pelnira";
  test::write_text(install / "pelnira", "old program");
  ASSERT_TRUE(program_folder::write_manifest(install, {"0.23.0", {"pelnira"}, {}}).ok());
  const SigningKey key = dev_service::new_signing_key();
  updater::InstallRequest req{{}, dev_service::public_key_file_base64(key), {}, install, "pelnira"};
  req.update.version = "0.99.0";
  auto install_from = [&](const std::string& bytes) {
    file_scope::Fd fd(::memfd_create("package", MFD_CLOEXEC));
    EXPECT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    req.update.signature = dev_service::sign_file_base64(key, bytes_of(bytes));
    return updater::install_package(fd.get(), req);
  };
  const auto before = tree(disk.path());
  struct Case {
    const char* what;
    size_t count;
    uint64_t size;
  } cases[] = {{"one file of 128 MiB", 1, uint64_t{128} << 20},
               {"many files of 4 MiB", 24, uint64_t{4} << 20},
               {"one file of 32 MiB, which fits", 1, uint64_t{32} << 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bomb = test::tar_gz_with_zeros({{"pelnira", kNewProgram, '0', 0755}}, c.count, c.size);
    ASSERT_LT(bomb.size(), size_t{2} << 20);
    auto r = install_from(bomb);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "There is not enough disk space to install the update: it would leave less than 64 MB free");
    EXPECT_EQ(tree(disk.path()), before);
  }
  // What fits with room to spare installs there.
  auto r = install_from(test::tar_gz({{"pelnira", kNewProgram, '0', 0755}}));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(test::read_text(install / "pelnira"), kNewProgram);
}

TEST(UpdateAnswer, AnOfferedVersionMustBeAPlainVersionNumber) {
  const std::vector<std::string> versions = {"../../../.bashrc", "1.0/../../x", "", "v", "1.0 beta", std::string(65, '1')};
  for (const auto& version : versions) {
    SCOPED_TRACE(version);
    util::json body = {{"version", version}, {"url", "https://example.invalid/u.tar.gz"}, {"signature", "s"}};
    auto r = updater::read_answer(200, body.dump(), "0.23.0", "linux-x86_64");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "the update server sent an invalid answer: `version` is not a version number");
  }
  util::json body = {{"version", "v1.2.3-beta.1+build.7"}, {"url", "https://example.invalid/u.tar.gz"}, {"signature", "s"}};
  EXPECT_TRUE(updater::read_answer(200, body.dump(), "0.23.0", "linux-x86_64").ok());
}

// ---- download and install from the stand-in ---------------------------------------------------

class DownloadAndInstall : public Install {
 public:
  void SetUp() override {
    Install::SetUp();
    ASSERT_TRUE(svc.start().ok());
    pkg_bytes = test::tar_gz({{"pelnira", new_program, '0', 0755}});
    key_file = dev_service::public_key_file_base64(dev_service::stand_in_signing_key());
  }
  util::Result<updater::InstallRequest> offered() {
    auto offered = updater::check_blocking(endpoint(), "0.23.0");
    if (!offered) return offered.take_error();
    if (!*offered) return util::err("nothing offered");
    return updater::InstallRequest{**offered, key_file, dir.path() / "downloads", install, "pelnira"};
  }
  updater::Progress progress() {
    return {[&](std::optional<uint64_t> t) { total = t; ++started; }, [&](uint64_t n) { received += n; },
            [&] { ++finished; }};
  }
  util::Result<updater::Installed> run(const updater::InstallFaults& faults = {}) {
    auto req = offered();
    if (!req) return req.take_error();
    return updater::download_and_install_blocking(*req, progress(), faults);
  }
  void expect_no_download_left() { EXPECT_TRUE(fs::is_empty(dir.path() / "downloads")); }
  std::string endpoint() const {
    return svc.base_url() + "/api/download/updater?target={{target}}-{{arch}}&current_version={{current_version}}";
  }

  dev_service::DevService svc;
  std::string key_file;
  const std::string new_program = kNewProgram + "# " + std::string(400'000, 'n') + "\n";
  std::string pkg_bytes;
  std::optional<uint64_t> total;
  uint64_t received = 0;
  int started = 0, finished = 0;
};

TEST_F(DownloadAndInstall, AnOfferedUpdateIsDownloadedWithProgressVerifiedAndInstalled) {
  svc.offer_update("0.99.0", pkg_bytes);
  auto r = run();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(started, 1);
  EXPECT_EQ(total, pkg_bytes.size());
  EXPECT_EQ(received, pkg_bytes.size());
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(test::read_text(install / "pelnira"), new_program);
  EXPECT_FALSE(fs::exists(install / "data" / "apps.json"));  // the new version has none
  expect_user_files();
  auto q = svc.requests("GET", "/download/updater");
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].query_param("current_version"), "0.23.0");
  expect_no_download_left();
}

TEST_F(DownloadAndInstall, TamperedTruncatedOrUnwritableDownloadsLeaveTheProgramAsItWas) {
  svc.offer_update("0.99.0", pkg_bytes, /*tamper=*/true);
  EXPECT_EQ(run().error(), "the update's signature does not match its contents");
  expect_untouched();
  expect_no_download_left();

  svc.offer_update("0.99.0", pkg_bytes);
  svc.script_once("GET", "/download/update.tar.gz", dev_service::Reply::cut_body(200, pkg_bytes));
  auto cut = run();
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().rfind("The update download was cut short", 0), 0u) << cut.error();
  expect_untouched();
  expect_no_download_left();

  updater::InstallFaults full;
  full.download = [] { return ENOSPC; };
  EXPECT_EQ(run(full).error(), "There is not enough disk space to install the update");
  expect_untouched();

  svc.script_once("GET", "/download/update.tar.gz", dev_service::Reply::empty(404));
  EXPECT_EQ(run().error(), "The update download failed: the server answered with status 404");

  // A folder no install set up, or a package signed with a key this program does not trust:
  // refused before the download.
  svc.clear_requests();
  fs::rename(install / program_folder::kManifestName, dir.path() / "aside.json");
  EXPECT_NE(run().error().find("was not set up by an install"), std::string::npos);
  fs::rename(dir.path() / "aside.json", install / program_folder::kManifestName);
  key_file = dev_service::public_key_file_base64(dev_service::new_signing_key());
  EXPECT_EQ(run().error(), "the update is signed with another key than the one this program trusts");
  EXPECT_EQ(svc.count("GET", "/download/update.tar.gz"), 0u);
  key_file.clear();
  EXPECT_EQ(run().error(), "This build has no update signing key, so it cannot install updates");
  expect_untouched();
}

// The downloaded package has no name to replace it by; changed through its descriptor after the
// download's check, it is refused when installed.
TEST_F(DownloadAndInstall, APackageChangedAfterItsDownloadIsRefusedAtInstall) {
  svc.offer_update("0.99.0", pkg_bytes);
  auto req = offered();
  ASSERT_TRUE(req.ok()) << req.error();
  auto package = updater::download_verified_blocking(*req, progress());
  ASSERT_TRUE(package.ok()) << package.error();
  expect_no_download_left();
  char byte = 0;
  ASSERT_EQ(::pread(package->get(), &byte, 1, 100), 1);
  byte ^= 0x01;
  ASSERT_EQ(::pwrite(package->get(), &byte, 1, 100), 1);
  auto r = updater::install_package(package->get(), *req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "the update's signature does not match its contents");
  expect_untouched();
}

// Answers every request with a head announcing `length` bytes, sends `sent` of them and waits for
// the client to go (10 s at most).
class AnnouncingServer {
 public:
  AnnouncingServer(uint64_t length, size_t sent) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, length, sent] {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 10'000) != 1) return;
      int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string request;
      char buf[4096];
      for (pollfd q{c, POLLIN, 0}; request.find("\r\n\r\n") == std::string::npos && ::poll(&q, 1, 10'000) == 1;) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      std::string answer = fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/gzip\r\nContent-Length: {}\r\n\r\n", length) +
                           std::string(sent, 'x');
      (void)!::write(c, answer.data(), answer.size());
      for (pollfd q{c, POLLIN, 0}; ::poll(&q, 1, 10'000) == 1 && ::read(c, buf, sizeof buf) > 0;) {
      }
      ::close(c);
    });
  }
  ~AnnouncingServer() {
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/update.tar.gz", port_); }

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

TEST_F(DownloadAndInstall, AnAnnouncedLengthOverTheCapIsRefusedBeforeAnyByteIsWritten) {
  AnnouncingServer server(updater::kMaxPackageBytes + (uint64_t{100} << 20), 64 * 1024);
  int writes = 0;
  auto r = updater::download_blocking(server.url(), dir.path(), progress(), [&] {
    ++writes;
    return 0;
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "The update package is larger than any update may be");
  EXPECT_EQ(writes, 0);
  EXPECT_EQ(started, 0);
  EXPECT_EQ(received, 0u);
}

// The page's facilities of a program installed in the fixture's folder.
struct PageSide {
  framework::App app;
  framework::ipc::Dispatcher d{app};
  explicit PageSide(const DownloadAndInstall& t)
      : app({.paths = framework::paths_under(t.dir.path() / "app"), .main_loop = nullptr}) {
    auto opts = framework::page_facilities::build_options();
    opts.updater_endpoint = t.endpoint();
    opts.updater_pubkey = t.key_file;
    opts.install_dir = t.install;
    opts.program_name = "pelnira";
    framework::page_facilities::register_page_facilities(d, opts);
  }
};

// The page's road: check, then download and install by the handle, with progress events.
TEST_F(DownloadAndInstall, ThePageInstallsByItsHandleAndFollowsTheProgress) {
  svc.offer_update("0.99.0", pkg_bytes);
  PageSide page(*this);
  auto& [app, d] = page;
  std::vector<util::json> events;
  app.events().listen("plugin:updater|progress", [&](const std::string& p) { events.push_back(util::json::parse(p)); });

  EXPECT_EQ(test::invoke(d, "plugin:updater|download_and_install", {{"rid", 7}}).error(),
            "The update is no longer offered: check for updates again");
  auto offer = test::invoke(d, "plugin:updater|check");
  ASSERT_TRUE(offer.ok()) << offer.error();
  auto rid = util::json::parse(*offer)["rid"];
  auto r = test::invoke(d, "plugin:updater|download_and_install", {{"rid", rid}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(test::read_text(install / "pelnira"), new_program);
  expect_user_files();

  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), (util::json{{"rid", rid}, {"event", "Started"}, {"contentLength", pkg_bytes.size()}}));
  EXPECT_EQ(events.back(), (util::json{{"rid", rid}, {"event", "Finished"}}));
  uint64_t sum = 0;
  for (size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i]["event"], "Progress");
    sum += events[i]["chunkLength"].get<uint64_t>();
  }
  EXPECT_EQ(sum, pkg_bytes.size());
  framework::process_control::set_restart_program({}, nullptr);
}

// An update installed and waiting for its restart keeps its previous version for that restart's
// way back: a second install meanwhile (the page asks again, as the running version is still the
// previous one) is refused before anything is downloaded or changed.
TEST_F(DownloadAndInstall, ASecondInstallBeforeTheRestartIsRefusedAndChangesNothing) {
  svc.offer_update("0.99.0", pkg_bytes);
  PageSide page(*this);
  auto& d = page.d;
  auto rid = util::json::parse(*test::invoke(d, "plugin:updater|check"))["rid"];
  ASSERT_TRUE(test::invoke(d, "plugin:updater|download_and_install", {{"rid", rid}}).ok());
  const auto installed = tree(dir.path());
  const size_t downloads = svc.count("GET", "/download/update.tar.gz");
  auto again = util::json::parse(*test::invoke(d, "plugin:updater|check"))["rid"];
  for (const char* op : {"download_and_install", "download", "install"}) {
    SCOPED_TRACE(op);
    auto r = test::invoke(d, fmt::format("plugin:updater|{}", op), {{"rid", again}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "An update is installed and waits for a restart");
  }
  EXPECT_EQ(tree(dir.path()), installed);
  EXPECT_EQ(svc.count("GET", "/download/update.tar.gz"), downloads);
  // The restart's way back, should the new version not start, still has all it needs.
  ASSERT_TRUE(updater::roll_back({install, updater::old_dir(install), install / "pelnira"}).ok());
  expect_untouched();
  framework::process_control::set_restart_program({}, nullptr);
}

// A program folder this run cannot change (here: mounted read-only): the check still offers the
// update and logs that it cannot be installed from here, and an install is refused before anything
// is downloaded; both name the folder.
TEST_F(DownloadAndInstall, AFolderThisRunCannotWriteIsSaidBeforeAnythingIsDownloaded) {
  if (::geteuid() != 0) GTEST_SKIP() << "a bind mount needs root";
  if (::mount(install.c_str(), install.c_str(), nullptr, MS_BIND, nullptr) != 0)
    PELNIRA_MISSING(std::string("a bind mount was refused: ") + std::strerror(errno));
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{install};
  ASSERT_EQ(::mount(nullptr, install.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0) << std::strerror(errno);
  svc.offer_update("0.99.0", pkg_bytes);
  const std::string said = fmt::format(
      "Updates cannot be installed from this run: the program's folder {} cannot be written (Read-only file system)",
      install.string());
  std::vector<std::string> logged;
  std::mutex logged_m;
  const int sink = framework::log::add_sink([&](const framework::log::Record& r) {
    std::lock_guard l(logged_m);
    logged.push_back(r.message);
  });
  PageSide page(*this);
  const auto offer = test::invoke(page.d, "plugin:updater|check");
  EXPECT_TRUE(offer.ok()) << offer.error();
  const auto rid = offer.ok() ? util::json::parse(*offer)["rid"] : util::json();
  for (const char* op : {"download_and_install", "download"})
    EXPECT_EQ(test::error_of(test::invoke(page.d, fmt::format("plugin:updater|{}", op), {{"rid", rid}})), said) << op;
  framework::log::remove_sink(sink);
  EXPECT_THAT(logged, ::testing::Contains("[updater] version 0.99.0 is offered: " + said));
  EXPECT_EQ(test::error_of(run()), said);
  EXPECT_EQ(svc.count("GET", "/download/update.tar.gz"), 0u);
}

// Downloaded first, installed later: nothing in the download folder stands for the package, so a
// file put there in its place changes nothing.
TEST_F(DownloadAndInstall, ThePageCanDownloadFirstAndInstallLater) {
  svc.offer_update("0.99.0", pkg_bytes);
  PageSide page(*this);
  auto& [app, d] = page;
  auto rid = util::json::parse(*test::invoke(d, "plugin:updater|check"))["rid"];
  EXPECT_EQ(test::invoke(d, "plugin:updater|install", {{"rid", rid}}).error(), "The update has not been downloaded yet");

  ASSERT_TRUE(test::invoke(d, "plugin:updater|download", {{"rid", rid}}).ok());
  expect_untouched();
  const auto downloads = app.paths().local_data / "updates";
  EXPECT_TRUE(fs::is_empty(downloads));
  test::write_text(downloads / "update-0.99.0.tar.gz", test::tar_gz({{"pelnira", "forged", '0', 0755}}));
  auto r = test::invoke(d, "plugin:updater|install", {{"rid", rid}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(test::read_text(install / "pelnira"), new_program);
  expect_user_files();
  framework::process_control::set_restart_program({}, nullptr);
}

}  // namespace
}  // namespace pelnira

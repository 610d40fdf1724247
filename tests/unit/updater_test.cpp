// The updater's signature check, package unpacking, folder swap and the whole download and
// install against the stand-in service. Keys are made by the tests (libsodium), except the
// stand-in's own test key in the last group.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "dev-service/dev_service.hpp"
#include "dev-service/update_signing.hpp"
#include "framework/app.hpp"
#include "framework/ipc.hpp"
#include "framework/minisign.hpp"
#include "framework/page_facilities.hpp"
#include "framework/process_control.hpp"
#include "framework/updater.hpp"
#include "test_support/files.hpp"
#include "test_support/invoke.hpp"
#include "test_support/tar_gz.hpp"
#include "test_support/temp_dir.hpp"
#include "util/base64.hpp"

namespace pelnira {
namespace {

namespace fs = std::filesystem;
namespace minisign = framework::minisign;
namespace updater = framework::updater;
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
    EXPECT_EQ(minisign::verify(*pk, *sig, bytes_of(altered)).error(), "the update's signature does not match its contents");
    EXPECT_FALSE(minisign::verify(*pk, *sig, bytes_of(data.substr(0, data.size() - 1))).ok());

    auto by_other = minisign::parse_signature(dev_service::sign_file_base64(other, bytes_of(data), prehashed));
    EXPECT_EQ(minisign::verify(*pk, *by_other, bytes_of(data)).error(),
              "the update is signed with another key than the one this program trusts");
    auto by_same_id = minisign::parse_signature(dev_service::sign_file_base64(same_id, bytes_of(data), prehashed));
    EXPECT_EQ(minisign::verify(*pk, *by_same_id, bytes_of(data)).error(),
              "the update's signature does not match its contents");

    auto comment = minisign::parse_signature(with_line(good, 2, "trusted comment: timestamp:1\tfile:other.tar.gz"));
    ASSERT_TRUE(comment.ok());
    EXPECT_EQ(minisign::verify(*pk, *comment, bytes_of(data)).error(),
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

TEST(Minisign, VerifiesAFileInBothForms) {
  test::TempDir dir;
  const SigningKey key = dev_service::new_signing_key();
  std::string data(300'000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  auto file = dir.path() / "pkg";
  test::write_text(file, data);
  auto pk = minisign::parse_public_key(dev_service::public_key_file_base64(key));
  for (bool prehashed : {false, true}) {
    auto sig = minisign::parse_signature(dev_service::sign_file_base64(key, bytes_of(data), prehashed));
    EXPECT_TRUE(minisign::verify_file(*pk, *sig, file).ok()) << prehashed;
  }
  test::write_text(file, data.substr(0, data.size() - 10));
  auto sig = minisign::parse_signature(dev_service::sign_file_base64(key, bytes_of(data), true));
  EXPECT_FALSE(minisign::verify_file(*pk, *sig, file).ok());
}

// ---- install --------------------------------------------------------------------------------

class Install : public ::testing::Test {
 public:
  void SetUp() override {
    install = dir.path() / "Pelnira";
    test::write_text(install / "pelnira", "old program");
    ::chmod((install / "pelnira").c_str(), 0755);
    test::write_text(install / "data" / "apps.json", "old apps");
    write_package(test::tar_gz({{"data", "", '5', 0755},
                                {"data/apps.json", "new apps"},
                                {"pelnira", "new program", '0', 0755},
                                {"./extra/readme.txt", "hello"}}));
  }
  void write_package(const std::string& bytes) { test::write_text(package, bytes); }
  void expect_untouched() {
    EXPECT_EQ(test::read_text(install / "pelnira"), "old program");
    EXPECT_EQ(test::read_text(install / "data" / "apps.json"), "old apps");
    EXPECT_FALSE(fs::exists(install / "extra"));
    EXPECT_FALSE(fs::exists(updater::staging_dir(install)));
    EXPECT_FALSE(fs::exists(updater::old_dir(install)));
  }

  test::TempDir dir;
  fs::path install;
  fs::path package = dir.path() / "update.tar.gz";
};

TEST_F(Install, SwapsTheFolderKeepsThePreviousOneAndCanRollBack) {
  auto r = updater::install_package(package, install, "pelnira");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->program, install / "pelnira");
  EXPECT_EQ(test::read_text(install / "pelnira"), "new program");
  EXPECT_EQ(test::read_text(install / "data" / "apps.json"), "new apps");
  EXPECT_EQ(test::read_text(install / "extra" / "readme.txt"), "hello");
  EXPECT_EQ(::access((install / "pelnira").c_str(), X_OK), 0);
  EXPECT_EQ(test::read_text(r->old_dir / "pelnira"), "old program");
  EXPECT_FALSE(fs::exists(updater::staging_dir(install)));

  // The new version could not start: the previous one comes back whole.
  ASSERT_TRUE(updater::roll_back(*r).ok());
  expect_untouched();

  // Installed again and started: the previous version goes.
  r = updater::install_package(package, install, "pelnira");
  ASSERT_TRUE(r.ok());
  updater::remove_previous(install);
  EXPECT_FALSE(fs::exists(r->old_dir));
  EXPECT_EQ(test::read_text(install / "pelnira"), "new program");
}

TEST_F(Install, AFailureAtAnyStepLeavesTheInstalledProgramAsItWas) {
  using S = updater::InstallStep;
  for (S step : {S::Stage, S::Unpack, S::Sync, S::Swap, S::KeepOld}) {
    for (int err : {ENOSPC, EIO}) {
      SCOPED_TRACE(static_cast<int>(step));
      updater::InstallFaults faults;
      faults.at = [&](S s) { return s == step ? err : 0; };
      auto r = updater::install_package(package, install, "pelnira", faults);
      ASSERT_FALSE(r.ok());
      if (err == ENOSPC) EXPECT_EQ(r.error(), "There is not enough disk space to install the update");
      else EXPECT_NE(r.error().find("Input/output error"), std::string::npos) << r.error();
      expect_untouched();
    }
  }
  // The disk fills while the second file is written.
  updater::InstallFaults faults;
  int writes = 0;
  faults.write = [&] { return ++writes == 2 ? ENOSPC : 0; };
  auto r = updater::install_package(package, install, "pelnira", faults);
  EXPECT_EQ(r.error(), "There is not enough disk space to install the update");
  expect_untouched();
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

TEST_F(Install, RefusesPackagesThatAreDamagedIncompleteOrUnsafe) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* error;
  } cases[] = {
      {"cut in half", half_of(test::tar_gz({{"pelnira", noise(100'000), '0', 0755}})),
       "the update package is damaged or cut short"},
      {"trailer cut", drop_last(test::tar_gz({{"pelnira", "p", '0', 0755}}), 4),
       "the update package is damaged or cut short"},
      {"not gzip", "plain words, neither gzip nor tar", "the update package is damaged or cut short"},
      {"no program", test::tar_gz({{"other", "x", '0', 0755}}), "The update package does not hold the program pelnira"},
      {"climbs out", test::tar_gz({{"pelnira", "p", '0', 0755}, {"../escaped", "x"}}),
       "the update package holds an unsafe name: ../escaped"},
      {"absolute", test::tar_gz({{"/tmp/abs", "x"}}), "the update package holds an unsafe name: /tmp/abs"},
      {"link", test::tar_gz({{"pelnira", "/bin/sh", '2'}}),
       "the update package holds an entry that is not a file or folder: pelnira"},
      {"empty", test::tar_gz({}), "the update package is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_package(c.bytes);
    auto r = updater::install_package(package, install, "pelnira");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    expect_untouched();
    EXPECT_FALSE(fs::exists(dir.path() / "escaped"));
  }
}

// ---- download and install from the stand-in ---------------------------------------------------

class DownloadAndInstall : public Install {
 public:
  void SetUp() override {
    Install::SetUp();
    ASSERT_TRUE(svc.start().ok());
    pkg_bytes = test::tar_gz({{"pelnira", std::string(400'000, 'n'), '0', 0755}});
  }
  util::Result<updater::Installed> run(const updater::InstallFaults& faults = {}) {
    auto offered = updater::check_blocking(endpoint(), "0.23.0");
    if (!offered) return offered.take_error();
    if (!*offered) return util::err("nothing offered");
    updater::InstallRequest req{**offered, key, dir.path() / "downloads", install, "pelnira"};
    updater::Progress p{[&](std::optional<uint64_t> t) { total = t; ++started; },
                        [&](uint64_t n) { received += n; }, [&] { ++finished; }};
    return updater::download_and_install_blocking(req, p, faults);
  }
  void expect_no_download_left() { EXPECT_TRUE(fs::is_empty(dir.path() / "downloads")); }
  std::string endpoint() const {
    return svc.base_url() + "/api/download/updater?target={{target}}-{{arch}}&current_version={{current_version}}";
  }

  dev_service::DevService svc;
  std::string key = dev_service::public_key_file_base64(dev_service::stand_in_signing_key());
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
  EXPECT_EQ(test::read_text(install / "pelnira"), std::string(400'000, 'n'));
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

  // Signed with a key this program does not trust.
  key = dev_service::public_key_file_base64(dev_service::new_signing_key());
  EXPECT_EQ(run().error(), "the update is signed with another key than the one this program trusts");
  key.clear();
  EXPECT_EQ(run().error(), "This build has no update signing key, so it cannot install updates");
  expect_untouched();
}

// The page's facilities of a program installed in the fixture's folder.
struct PageSide {
  framework::App app;
  framework::ipc::Dispatcher d{app};
  explicit PageSide(const DownloadAndInstall& t)
      : app({.paths = framework::paths_under(t.dir.path() / "app"), .main_loop = nullptr}) {
    auto opts = framework::page_facilities::build_options();
    opts.updater_endpoint = t.endpoint();
    opts.updater_pubkey = t.key;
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
  EXPECT_EQ(test::read_text(install / "pelnira"), std::string(400'000, 'n'));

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

TEST_F(DownloadAndInstall, ThePageCanDownloadFirstAndInstallLater) {
  svc.offer_update("0.99.0", pkg_bytes);
  PageSide page(*this);
  auto& [app, d] = page;
  auto rid = util::json::parse(*test::invoke(d, "plugin:updater|check"))["rid"];
  EXPECT_EQ(test::invoke(d, "plugin:updater|install", {{"rid", rid}}).error(), "The update has not been downloaded yet");

  ASSERT_TRUE(test::invoke(d, "plugin:updater|download", {{"rid", rid}}).ok());
  expect_untouched();
  const auto downloads = app.paths().local_data / "updates";
  EXPECT_FALSE(fs::is_empty(downloads));
  auto r = test::invoke(d, "plugin:updater|install", {{"rid", rid}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(test::read_text(install / "pelnira"), std::string(400'000, 'n'));
  EXPECT_TRUE(fs::is_empty(downloads));
  framework::process_control::set_restart_program({}, nullptr);
}

}  // namespace
}  // namespace pelnira

/*
 * Checks an update server for a newer version, downloads its signed package into an unnamed file
 * and installs it into the program's folder, then settles at later starts whether that version
 * came up or the previous one goes back. `check_blocking` turns the server's answer into an
 * `Update`, which `Offers` keeps under a number. `run_operation` downloads it through
 * `download_blocking` (fed chunk by chunk by `write_package`) and either installs at once or keeps
 * the descriptor for a later install. `install_package` goes from signature check to staging
 * folder, unpacking, start probe, sync and swap. `settle_at_start` runs early in each start and
 * `came_up` once the new version runs; note files in the notes folder carry what the program's
 * folder cannot record.
 */
#include "framework/update/updater.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "framework/close_on_exec_curl.hpp"
#include "framework/log.hpp"
#include "framework/store.hpp"
#include "framework/update/minisign.hpp"
#include "util/service_url.hpp"
#include "util/unicode.hpp"

namespace pelnira::framework::updater {

namespace {
constexpr std::string_view kLogTarget = "pelnira_app_lib::updater";

// Each search resumes just past the inserted text, so a replacement that itself contains `from` is
// not replaced again.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

// `core` holds the dotted numbers and `pre` the text after the first dash; build text after a plus
// is dropped before either is read.
struct Version {
  std::vector<uint64_t> core;
  std::string pre;  // empty: a release
};

// Trace: "v1.2.3-rc.1+b7" loses the "v" and "+b7", gives `pre` "rc.1" and `core` [1,2,3]. A part
// with no leading digits reads as 0, so "1.x" gives [1,0,0], and "2" is padded to [2,0,0].
Version parse_version(std::string_view v) {
  if (!v.empty() && (v[0] == 'v' || v[0] == 'V')) v.remove_prefix(1);
  if (auto plus = v.find('+'); plus != std::string_view::npos) v = v.substr(0, plus);
  Version out;
  if (auto dash = v.find('-'); dash != std::string_view::npos) {
    out.pre = std::string(v.substr(dash + 1));
    v = v.substr(0, dash);
  }
  while (!v.empty()) {
    auto dot = v.find('.');
    auto part = v.substr(0, dot);
    uint64_t n = 0;
    std::from_chars(part.data(), part.data() + part.size(), n);
    out.core.push_back(n);
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  while (out.core.size() < 3) out.core.push_back(0);
  return out;
}

// libcurl write callback for the manifest. Returning 0 instead of the byte count makes libcurl end
// the transfer with a write error, which happens once the body would pass 1 MiB (1,048,576 bytes).
size_t collect(char* data, size_t size, size_t n, void* out) {
  auto* s = static_cast<std::string*>(out);
  if (s->size() + size * n > (1u << 20)) return 0;  // a manifest is small
  s->append(data, size * n);
  return size * n;
}

// libcurl asks this as the transfer goes (at least about once a second): non-zero ends it.
int stop_when_cancelled(void* cancelled, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // Returning 1 makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK, which the callers
  // turn into the stopped text.
  return (*static_cast<const Cancelled*>(cancelled))() ? 1 : 0;
}

// A request to an updater address: HTTPS, or HTTP to this machine; redirects only to HTTPS. Ended
// (CURLE_ABORTED_BY_CALLBACK) once `cancelled` says so.
CURL* new_request(const std::string& url, const Cancelled& cancelled) {
  // The progress callback gets a pointer to `cancelled` itself, so that object must outlive
  // `curl_easy_perform`; each caller keeps it alive through its transfer. The caller owns the
  // handle and must free it with `curl_easy_cleanup`.
  CURL* curl = curl_easy_init();
  if (!curl) return nullptr;
  if (cancelled) {
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, stop_when_cancelled);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &cancelled);
  }
  close_on_exec::curl_sockets(curl);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Limits which schemes libcurl will speak at all; the finer rule on plain http is left to
  // `allowed_address`, which callers check before building the request.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https,http");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  // Keeps libcurl from using signals for its timeouts, which a process running transfers on
  // several threads needs.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "pelnira-updater");
  return curl;
}

// https, or plain http to this machine only, judged on the host the request really goes to
// ("http://127.0.0.1@example.com" goes to example.com).
bool allowed_address(std::string_view url) { return util::check_service_url(url, "the address").ok(); }
}  // namespace

// Fixed at compile time; these two values fill `{{target}}` and `{{arch}}` and make the platform
// key such as "linux-x86_64".
std::string_view target_os() {
#ifdef _WIN32
  return "windows";
#else
  return "linux";
#endif
}

// Any architecture other than aarch64 is reported as x86_64.
std::string_view target_arch() {
#if defined(__aarch64__)
  return "aarch64";
#else
  return "x86_64";
#endif
}

std::string endpoint_url(std::string_view tmpl, std::string_view target, std::string_view arch,
                         std::string_view current_version) {
  std::string s(tmpl);
  replace_all(s, "{{target}}", target);
  replace_all(s, "{{arch}}", arch);
  replace_all(s, "{{current_version}}", current_version);
  return s;
}

int compare_versions(std::string_view a, std::string_view b) {
  Version x = parse_version(a), y = parse_version(b);
  size_t n = std::max(x.core.size(), y.core.size());
  x.core.resize(n, 0);
  y.core.resize(n, 0);
  if (x.core != y.core) return x.core < y.core ? -1 : 1;
  if (x.pre == y.pre) return 0;
  if (x.pre.empty()) return 1;  // a release is newer than its pre-releases
  if (y.pre.empty()) return -1;
  return x.pre < y.pre ? -1 : 1;
}

// 204 means nothing newer is available; any other status besides 200 is an error. The whole record
// is validated before versions are compared, so a malformed manifest is an error even when it
// offers nothing newer. A manifest with `platforms` must name this platform, but only once its
// version is newer; without `platforms`, `url` and `signature` are read from the top level.
util::Result<std::optional<Update>> read_answer(long status, const std::string& body,
                                                std::string_view current_version, std::string_view platform_key) {
  if (status == 204) return std::optional<Update>();
  if (status != 200) return util::err(fmt::format("the update server answered with status {}", status));
  auto v = util::parse_strict(body);
  if (!v) return util::err("the update server sent an invalid answer: " + v.error());
  util::RecordReader r(*v, "UpdateManifest");
  Update u;
  u.version = r.str("version");
  u.body = r.opt_str("notes");
  u.date = r.opt_str("pub_date");
  const util::json* platforms = r.object("platforms", true);
  if (auto s = r.finish(); !s) return util::err("the update server sent an invalid answer: " + s.error());
  if (!program_folder::plain_version(u.version))
    return util::err("the update server sent an invalid answer: `version` is not a version number");
  u.current_version = std::string(current_version);
  // An equal or older version is no update, so a server cannot offer a downgrade.
  if (compare_versions(u.version, current_version) <= 0) return std::optional<Update>();
  const util::json* entry = &*v;
  if (platforms) {
    auto it = platforms->find(platform_key);
    if (it == platforms->end())
      return util::err(fmt::format("the update server has no release for {}", platform_key));
    entry = &*it;
  }
  util::RecordReader p(*entry, "UpdatePlatform");
  u.url = p.str("url");
  u.signature = p.str("signature");
  if (auto s = p.finish(); !s) return util::err("the update server sent an invalid answer: " + s.error());
  return std::optional<Update>(std::move(u));
}

// An empty endpoint template means update checks are off, so the answer is "no update" without any
// request. The 30 s timeout covers the whole transfer, not just the connect.
util::Result<std::optional<Update>> check_blocking(std::string_view endpoint_template,
                                                   std::string_view current_version, const Cancelled& cancelled) {
  if (endpoint_template.empty()) return std::optional<Update>();
  std::string url = endpoint_url(endpoint_template, target_os(), target_arch(), current_version);
  if (!allowed_address(url)) return util::err("the update endpoint must be an https address");
  CURL* curl = new_request(url, cancelled);
  if (!curl) return util::err("cannot start an HTTP request");
  std::string body;
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  // The status is read before cleanup, since the handle is gone afterwards; it stays 0 when no
  // response arrived.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (rc == CURLE_ABORTED_BY_CALLBACK) return util::err(std::string(archive::kStoppedText));
  if (rc != CURLE_OK) return util::err(fmt::format("cannot reach the update server: {}", curl_easy_strerror(rc)));
  return read_answer(status, body, current_version, fmt::format("{}-{}", target_os(), target_arch()));
}

namespace {

// State shared between `download_blocking` and each call of `write_package`: `received` counts
// bytes written to `fd`, and `write_errno` or `too_large` records why a chunk was refused, since
// libcurl only reports a write error.
struct DownloadJob {
  CURL* curl = nullptr;
  int fd = -1;
  const Progress* progress = nullptr;
  const DownloadFault* fault = nullptr;
  bool started = false;
  uint64_t received = 0;
  int write_errno = 0;
  bool too_large = false;

  // Tells `progress->started` exactly once, with the announced length or none. It is called at the
  // first written chunk and again after the transfer, so an empty body still reports a start.
  void start() {
    if (started) return;
    started = true;
    curl_off_t len = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
    if (progress->started) progress->started(len >= 0 ? std::optional<uint64_t>(static_cast<uint64_t>(len)) : std::nullopt);
  }
};

// Bytes of a non-200 answer are accepted, so libcurl does not fail, but not written; the status is
// judged after the transfer. The size cap uses the running total, so a server that announces no
// length, or sends more than it announced, is still stopped at `kMaxPackageBytes`.
size_t write_package(char* data, size_t size, size_t n, void* user) {
  auto* job = static_cast<DownloadJob*>(user);
  size_t len = size * n;
  long status = 0;
  curl_easy_getinfo(job->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return len;  // an error page: not written, judged after the transfer
  if (job->received + len > kMaxPackageBytes) {  // a length not announced, or not kept to
    job->too_large = true;
    return 0;
  }
  job->start();
  // A set fault hook is asked before each chunk; any non-zero errno it gives fails the download as
  // a real write error would.
  if (*job->fault)
    if (int e = (*job->fault)(); e != 0) {
      job->write_errno = e;
      return 0;
    }
  // `write` may take only part of a chunk or be interrupted; the loop goes on until every byte is
  // on the file, so `received` matches the file's length.
  for (size_t done = 0; done < len;) {
    ssize_t w = ::write(job->fd, data + done, len - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      job->write_errno = errno;
      return 0;
    }
    done += static_cast<size_t>(w);
  }
  job->received += len;
  if (job->progress->chunk) job->progress->chunk(len);
  return len;
}

// A new file in `dir` with no name: what is written to it can be read back only through the
// descriptor. Where the file system has no unnamed files, a named one is removed at once (its
// name is one the program's sweep of interrupted writes knows).
util::Result<file_scope::Fd> unnamed_file(const std::filesystem::path& dir) {
  // With the folder itself when it is missing.
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return util::err(archive::write_error_text(ec.value()));
  // O_TMPFILE makes a file with no name in `dir`. EOPNOTSUPP, EISDIR and EINVAL are the answers
  // where the kernel or file system lacks that flag, and only those take the fallback below; any
  // other failure is reported.
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return util::err(archive::write_error_text(errno));
    std::random_device rd;
    auto named = dir / fmt::format("update.tar.gz.tmp{:08x}", rd());
    // O_EXCL fails on an existing name instead of opening it, and O_NOFOLLOW refuses a symlink at
    // that name. The name is unlinked right away, so from then on only the descriptor reaches the
    // data.
    fd = ::open(named.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return util::err(archive::write_error_text(errno));
    ::unlink(named.c_str());
  }
  return file_scope::Fd(fd);
}

// Test hook: when `faults.at` gives a non-zero errno for `step`, the install fails there with that
// error's text, as a real failure of that step would.
util::Status fail_with(InstallStep step, const InstallFaults& faults) {
  if (!faults.at) return {};
  if (int e = faults.at(step); e != 0) return util::err(archive::write_error_text(e));
  return {};
}

// The parsed key and signature, kept together so the package can be checked against them after the
// download without reading them again.
struct Trust {
  minisign::PublicKey key;
  minisign::Signature signature;
};

// The key and the update's signature, read, and the signature made with that key at all. Asked
// before a download as well, with whether the folder can take an update, so neither is found
// out only after it.
util::Result<Trust> trust_of(const InstallRequest& req) {
  // An empty key refuses every install, before any download.
  if (req.pubkey.empty()) return util::err("This build has no update signing key, so it cannot install updates");
  auto key = minisign::parse_public_key(req.pubkey);
  if (!key) return key.take_error();
  auto sig = minisign::parse_signature(req.update.signature);
  if (!sig) return sig.take_error();
  if (auto s = minisign::check_key(*key, *sig); !s) return s.take_error();
  return Trust{*key, *sig};
}

// What an install while another waits for its restart would take: its previous version.
util::Status not_waiting(const std::filesystem::path& install_dir) {
  if (program_folder::update_waiting(install_dir)) return util::err("An update is installed and waits for a restart");
  return {};
}

// Runs the checks `install_package` repeats, in its order: no update waiting for a restart, a
// readable manifest, a writable folder, then the key and signature. Running them before a download
// keeps a failure from showing only after the whole package has arrived.
util::Result<Trust> ready_for(const InstallRequest& req) {
  if (auto s = not_waiting(req.install_dir); !s) return s.take_error();
  if (auto installed = program_folder::read_manifest(req.install_dir); !installed) return installed.take_error();
  if (auto s = folder_writable(req.install_dir); !s) return s.take_error();
  return trust_of(req);
}

// A `cancelled` that is not set never stops anything.
util::Status stopped_if(const Cancelled& cancelled) {
  if (cancelled && cancelled()) return util::err(std::string(archive::kStoppedText));
  return {};
}

// A probe an updater killed during it left running goes before its staging folder does.
void end_left_probe(const std::filesystem::path& install_dir) {
  // The identity noted by `starts_as` while a probe ran; an empty one means no probe was left
  // noted.
  if (auto noted = program_folder::noted_probe(install_dir); !noted.empty()) start_probe::end_left(noted);
}

// What the unpacking may take on the disk of `stage` (see kMaxUnpackedBytes).
archive::Limit unpack_limit(const std::filesystem::path& stage) {
  // `kMaxUnpackedBytes` is the most the unpacking may write; below it is lowered to what the disk
  // holding `stage` can spare.
  archive::Limit limit{kMaxUnpackedBytes, "The update package unpacks to more than any update may take"};
  struct statvfs st {};
  if (::statvfs(stage.c_str(), &st) != 0) return limit;  // the writes themselves then say a full disk
  // `f_bavail` counts blocks free to unprivileged users and `f_frsize` is their size. Usable space
  // is the free space minus `kFreeSpaceMargin`, or 0 when the margin takes it all, and it replaces
  // the cap only when smaller. `>> 20` turns the margin into MiB for the message.
  const uint64_t free = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  const uint64_t usable = free > kFreeSpaceMargin ? free - kFreeSpaceMargin : 0;
  if (usable < limit.bytes)
    limit = {usable, fmt::format("There is not enough disk space to install the update: it would leave less than {} MB "
                                 "free",
                                 kFreeSpaceMargin >> 20)};
  return limit;
}

// Why the new program cannot be the installed one, when it does not start here as that version.
util::Status starts_as(const std::filesystem::path& install_dir, const std::filesystem::path& program,
                       std::string_view version, const InstallRequest& req) {
  // As soon as the probe runs, its identity is noted in the program's folder, so a later start or
  // install can end it through `end_left_probe` if this updater is killed first.
  start_probe::Watch watch{[&](pid_t pid) { (void)program_folder::note_probe(install_dir, start_probe::identity(pid)); },
                           req.cancelled};
  auto answered = start_probe::run(program, req.start_patience, watch, archive::kStoppedText);
  // `run` is given the stopped text as its cancelled text, so an equal error means a cancel,
  // passed up unwrapped and not reported as a program that cannot start.
  if (!answered && answered.error() == archive::kStoppedText) return answered.take_error();
  std::string why;
  if (!answered) why = answered.error();
  else if (!program_folder::plain_version(*answered)) why = "it did not say its version";
  else if (compare_versions(*answered, version) != 0) why = fmt::format("it says it is version {}, not {}", *answered, version);
  else return {};
  return util::err(fmt::format("The new version cannot start on this computer, so the update was not installed: {}", why));
}

util::Result<file_scope::Fd> download_into(const InstallRequest& req, const Progress& progress,
                                           const InstallFaults& faults) {
  // Ties the download to the request's address, folder and cancel, and to the download fault hook.
  return download_blocking(req.update.url, req.download_dir, progress, faults.download, req.cancelled);
}

}  // namespace

// Checks the address before creating a file or a request, so a refused address leaves nothing
// behind. On success the returned descriptor holds the whole body, and `progress.finished` has
// been called.
util::Result<file_scope::Fd> download_blocking(const std::string& url, const std::filesystem::path& dir,
                                               const Progress& progress, const DownloadFault& fault,
                                               const Cancelled& cancelled) {
  if (!allowed_address(url)) return util::err("The update's download address must be an https address");
  auto file = unnamed_file(dir);
  if (!file) return file.take_error();
  CURL* curl = new_request(url, cancelled);
  if (!curl) return util::err("cannot start an HTTP request");
  // The job points at `progress` and `fault`, which live until this call returns, past the
  // transfer.
  DownloadJob job{curl, file->get(), &progress, &fault};
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  // A stalled download ends instead of hanging the install: under 1 byte/s for 60 s.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 128L * 1024);
  // An announced length over the cap ends the transfer before any of the body is taken.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxPackageBytes));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_package);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &job);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_off_t announced = -1;
  curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  curl_easy_cleanup(curl);
  // The checks go from most to least specific. A cancel wins over everything. A local write error
  // comes next, because the write error that the size cap also causes has its own message. The
  // size cap comes before the general failure.
  if (rc == CURLE_ABORTED_BY_CALLBACK) return util::err(std::string(archive::kStoppedText));
  if (job.write_errno != 0) return util::err(archive::write_error_text(job.write_errno));
  if (job.too_large || rc == CURLE_FILESIZE_EXCEEDED)
    return util::err("The update package is larger than any update may be");
  // A 200 whose byte count differs from its announced length counts as cut short: 900 bytes
  // against an announced 1000 reads "900 of 1000 bytes arrived". With no length announced, only
  // libcurl's own CURLE_PARTIAL_FILE gives this message.
  if (rc == CURLE_PARTIAL_FILE || (rc == CURLE_OK && status == 200 && announced >= 0 &&
                                   job.received != static_cast<uint64_t>(announced)))
    return util::err(
        fmt::format("The update download was cut short: {} of {} bytes arrived", job.received, announced));
  if (rc != CURLE_OK) return util::err(fmt::format("The update download failed: {}", curl_easy_strerror(rc)));
  // A transfer that succeeded but with another status wrote nothing, as `write_package` dropped
  // its body.
  if (status != 200)
    return util::err(fmt::format("The update download failed: the server answered with status {}", status));
  job.start();
  if (progress.finished) progress.finished();
  return std::move(*file);
}

// Both folders sit inside the installed folder, under names that `program_folder` defines.
std::filesystem::path staging_dir(const std::filesystem::path& install_dir) {
  return install_dir / program_folder::kStagingName;
}

std::filesystem::path old_dir(const std::filesystem::path& install_dir) {
  return install_dir / program_folder::kPreviousName;
}

util::Result<Installed> install_package(int package, const InstallRequest& req, const InstallFaults& faults) {
  // The normal form is used for every path below and for the `Installed` result, so a trailing
  // "/." or ".." does not give the same folder two spellings.
  const auto install = req.install_dir.lexically_normal();
  std::error_code ec;
  if (!std::filesystem::is_directory(install, ec)) return util::err("The installed program's folder is missing");
  if (auto s = not_waiting(install); !s) return s.take_error();
  if (auto s = folder_writable(install); !s) return s.take_error();
  // Only a folder an install has set up is ever changed; an update cut off earlier is undone first.
  end_left_probe(install);
  // `tidy` runs only after any left-behind probe has been ended, and the manifest is read
  // afterwards, so the version read is the one the tidied folder holds.
  if (auto tidied = program_folder::tidy(install); !tidied) return tidied.take_error();
  auto installed = program_folder::read_manifest(install);
  if (!installed) return installed.take_error();

  // 1. The signature, over the bytes about to be unpacked.
  auto trust = trust_of(req);
  if (!trust) return trust.take_error();
  // Checked over the descriptor itself, the very bytes `unpack_tar_gz` reads next.
  if (auto s = minisign::verify_fd(trust->key, trust->signature, package); !s) return s.take_error();

  // 2. An empty staging folder inside the installed one.
  if (auto s = fail_with(InstallStep::Stage, faults); !s) return s.take_error();
  auto stage = program_folder::make_work_folder(install, program_folder::kStagingName);
  if (!stage) return stage.take_error();
  // Every failure after the staging folder exists goes through here, so the folder is removed
  // before the error is returned.
  auto abandon = [&](util::Status s) -> util::Result<Installed> {
    program_folder::remove_work_folder(install, program_folder::kStagingName);
    return s.take_error();
  };

  // 3. The package's files, unpacked into it, within what the disk can spare; none of them named
  // as the updater's own.
  if (auto s = fail_with(InstallStep::Unpack, faults); !s) return abandon(s);
  auto contents = archive::unpack_tar_gz(package, *stage, faults.write, unpack_limit(*stage), req.cancelled);
  if (!contents) return abandon(contents.take_error());
  if (auto s = program_folder::check_names(*contents); !s) return abandon(s);
  auto program = *stage / req.program_name;
  // `symlink_status` makes a symlink named as the program fail; the file must be a regular file
  // this process may execute.
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(program, ec)) ||
      ::access(program.c_str(), X_OK) != 0)
    return abandon(util::err(fmt::format("The update package does not hold the program {}", req.program_name)));

  // 4. The new program starts here as the update's version, with its desktop module and crash
  // monitor; one that cannot (a library it needs is missing) would never start again once swapped in.
  if (auto s = starts_as(install, program, req.update.version, req); !s) return abandon(s);

  // 5. On the disk before the swap makes it the installed version.
  if (auto s = fail_with(InstallStep::Sync, faults); !s) return abandon(s);
  {
    file_scope::Fd staged(::open(stage->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // `syncfs` flushes the whole file system that holds the staging folder, so the unpacked files
    // are on the disk before the swap. A folder that cannot be opened fails the same way.
    if (staged.get() < 0 || ::syncfs(staged.get()) != 0) return abandon(util::err(archive::write_error_text(errno)));
  }

  // 6. The installed program's files swapped for the new ones; the user's stay where they are. A
  // quit asked for until now installs nothing; once the swap has begun, it finishes (or is undone).
  if (auto s = stopped_if(req.cancelled); !s) return abandon(s);
  if (auto s = program_folder::replace(install, *installed, req.update.version, *contents, faults.at); !s)
    return abandon(s);
  program_folder::remove_work_folder(install, program_folder::kStagingName);
  // The result names the installed folder, the folder of the previous version and the new
  // program's path.
  return Installed{install, old_dir(install), install / req.program_name};
}

util::Status folder_writable(const std::filesystem::path& install_dir) {
  // AT_EACCESS checks with the effective ids that the writes will use; W_OK and X_OK are both
  // needed to create and rename entries inside the folder.
  if (::faccessat(AT_FDCWD, install_dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0) return {};
  return util::err(fmt::format("Updates cannot be installed from this run: the program's folder {} cannot be written ({})",
                               install_dir.string(), std::strerror(errno)));
}

std::filesystem::path notes_dir(const std::filesystem::path& local_data) { return local_data / "updates"; }

namespace {

constexpr std::string_view kRolledBackNote = "rolled-back";
constexpr std::string_view kCameUpNote = "came-up";

// A note for a later start or the page; one that cannot be kept is said.
void keep_note(const std::filesystem::path& notes, std::string_view name, std::string_view text) {
  if (notes.empty()) return;
  if (auto s = write_file_atomic(notes / name, text); !s)
    log::warn(kLogTarget, "[updater] cannot keep a note for the next start: {}", s.error());
}

void drop_note(const std::filesystem::path& notes, std::string_view name) {
  // A note that cannot be removed only repeats what was true when it was kept.
  if (!notes.empty()) (void)remove_file(notes / name);
}

// `ordered_json` keeps the keys in the order written, so the same folder and version always give
// the same text, which `noted_came_up` compares whole.
std::string came_up_note(const std::filesystem::path& install_dir, std::string_view version) {
  util::ordered_json j;
  j["folder"] = install_dir.lexically_normal().string();
  j["version"] = version;
  return j.dump() + "\n";
}

// A kept note's text, trimmed; none when there is none.
std::optional<std::string> read_note(const std::filesystem::path& notes, std::string_view name) {
  std::error_code ec;
  if (notes.empty() || !std::filesystem::exists(notes / name, ec)) return std::nullopt;
  // A note longer than `kLineFileBytes`, or one that cannot be read, counts as no note.
  auto text = read_file(notes / name, kLineFileBytes);
  if (!text) return std::nullopt;
  return util::trim(*text);
}

// Whether `notes` says that `version` came up in `install_dir`, which could not say so itself.
bool noted_came_up(const std::filesystem::path& notes, const std::filesystem::path& install_dir,
                   std::string_view version) {
  // Both sides are trimmed, so the trailing line feed does not matter; no note never equals the
  // expected text.
  return read_note(notes, kCameUpNote) == util::trim(came_up_note(install_dir, version));
}

// The previous version is back: said in the log, on standard error and to the page.
void rolled_back(const std::filesystem::path& notes, const std::string& said) {
  log::warn(kLogTarget, "[updater] {}", said);
  fmt::print(stderr, "{}.\n", said);
  std::fflush(stderr);
  keep_note(notes, kRolledBackNote, said + ".\n");
}

}  // namespace

// The manifest is read once before the roll back, giving the update's version, and once after,
// giving the version put back. An empty `why` rolls back silently: nothing is logged, printed or
// noted, even when the roll back fails.
util::Status roll_back(const Installed& installed, const std::filesystem::path& notes, std::string_view why) {
  const auto version = program_folder::read_manifest(installed.install_dir);
  if (auto s = program_folder::roll_back(installed.install_dir); !s) {
    if (!why.empty())
      log::error(kLogTarget, "[updater] the update could not be started ({}), and its previous version cannot be put back: {}",
                 why, s.error());
    return s;
  }
  if (why.empty()) return {};
  const auto previous = program_folder::read_manifest(installed.install_dir);
  rolled_back(notes, fmt::format("Version {} could not be started ({}), so the previous version {} was put back",
                                 version ? version->version : "of the update", why,
                                 previous ? previous->version : "before it"));
  return {};
}

// `settle` is told, through the notes, whether this version already came up at a start that could
// not record it in the folder. `StartAgain` follows each case in which the files on disk changed
// under this start; a folder that cannot be settled still lets the program run.
AtStart settle_at_start(const std::filesystem::path& install_dir, const std::filesystem::path& notes) {
  if (install_dir.empty()) return AtStart::Run;  // the system does not tell where the program is
  end_left_probe(install_dir);
  auto r = program_folder::settle(install_dir,
                                  [&](std::string_view version) { return noted_came_up(notes, install_dir, version); });
  if (!r) {
    log::error(kLogTarget, "[updater] the program's folder cannot be put right: {}", r.error());
    return AtStart::Run;
  }
  using Found = program_folder::Found;
  switch (r->found) {
    case Found::AsItWas:
      return AtStart::Run;
    case Found::Undone:
      log::warn(kLogTarget, "[updater] an update cut off half way was undone; the previous version is back");
      keep_note(notes, kRolledBackNote, "An update cut off half way was undone; the previous version is back.\n");
      return AtStart::StartAgain;
    case Found::OnTrial:
      // On trial, an empty `cannot_change` means the previous version can still be put back.
      // Otherwise, the first start only logs that it stays; a later start also says on standard
      // error that no roll back is possible.
      if (r->cannot_change.empty()) {
        log::info(kLogTarget, "[updater] version {} starts for the first time; version {} is kept until it has come up",
                  r->version, r->previous);
      } else if (!r->started_before) {
        log::info(kLogTarget,
                  "[updater] version {} starts for the first time; version {} is kept until it has come up, and "
                  "stays until a start can change the folder: {}",
                  r->version, r->previous, r->cannot_change);
      } else {
        const std::string said = fmt::format(
            "Version {} did not come up at its last start, but the previous version {} cannot be put back: {}",
            r->version, r->previous, r->cannot_change);
        log::warn(kLogTarget, "[updater] {}; this start tries version {} again", said, r->version);
        fmt::print(stderr, "{}.\n", said);
        std::fflush(stderr);
      }
      return AtStart::OnTrial;
    case Found::RolledBack:
      rolled_back(notes, fmt::format("Version {} did not come up at its last start, so the previous version {} was put back",
                                     r->version, r->previous));
      return AtStart::StartAgain;
    case Found::CameUpBefore:
      // An empty `cannot_change` means the previous version was removed now, so both notes are
      // spent and dropped.
      if (r->cannot_change.empty()) {
        log::info(kLogTarget,
                  "[updater] version {} came up at an earlier start that could not change the program's folder; "
                  "version {} is removed now",
                  r->version, r->previous);
        drop_note(notes, kCameUpNote);
        drop_note(notes, kRolledBackNote);
      } else {
        log::info(kLogTarget, "[updater] version {} has come up before; version {} stays until a start can change the "
                  "folder: {}",
                  r->version, r->previous, r->cannot_change);
      }
      return AtStart::Run;
  }
  return AtStart::Run;
}

// Called once the running version counts as up. When the folder cannot be changed and no update
// waits, there is nothing to record; when one waits, or `keep_new` fails, the came-up note makes
// the next start keep this version.
void came_up(const std::filesystem::path& install_dir, const std::filesystem::path& notes) {
  auto version = program_folder::read_manifest(install_dir);
  if (!version) return;
  // Said where the next start looks when the folder cannot say it: that start keeps the version.
  auto cannot_say = [&](const std::string& why) {
    keep_note(notes, kCameUpNote, came_up_note(install_dir, version->version));
    log::warn(kLogTarget, "[updater] version {} has come up, but its previous version stays until a start can change "
              "the folder: {}",
              version->version, why);
  };
  if (auto writable = program_folder::can_change(install_dir); !writable) {
    if (program_folder::update_waiting(install_dir)) cannot_say(writable.error());
    return;
  }
  if (auto kept = program_folder::keep_new(install_dir); !kept) return cannot_say(kept.error());
  drop_note(notes, kCameUpNote);
  drop_note(notes, kRolledBackNote);
  log::info(kLogTarget, "[updater] version {} has come up; the previous version is removed", version->version);
}

// The note is not removed here, so the same text is returned until `came_up` or a settled start
// drops it; an empty note counts as none.
std::optional<std::string> last_roll_back(const std::filesystem::path& notes) {
  auto said = read_note(notes, kRolledBackNote);
  if (said && said->empty()) return std::nullopt;
  return said;
}

// The package is checked before it is kept, so only a signed package is held for a later install,
// which `install_package` checks once more.
util::Result<file_scope::Fd> download_verified_blocking(const InstallRequest& req, const Progress& progress,
                                                        const InstallFaults& faults) {
  auto trust = ready_for(req);
  if (!trust) return trust.take_error();
  auto package = download_into(req, progress, faults);
  if (!package) return package.take_error();
  if (auto s = minisign::verify_fd(trust->key, trust->signature, package->get()); !s) return s.take_error();
  return package;
}

util::Result<Installed> download_and_install_blocking(const InstallRequest& req, const Progress& progress,
                                                      const InstallFaults& faults) {
  // The trust found here is not reused: `install_package` reads it again and checks the package's
  // bytes itself.
  if (auto ready = ready_for(req); !ready) return ready.take_error();
  auto package = download_into(req, progress, faults);
  if (!package) return package.take_error();
  return install_package(package->get(), req, faults);
}

// Numbers come from a counter that only grows, so an offer is never reused under the number of an
// earlier one.
uint64_t Offers::remember(Update u) {
  std::lock_guard l(m_);
  uint64_t rid = next_++;
  offers_[rid] = std::move(u);
  return rid;
}

// Returns a copy, so the caller's `Update` stays valid after the lock is released or the offer is
// replaced.
std::optional<Update> Offers::find(uint64_t rid) const {
  std::lock_guard l(m_);
  auto it = offers_.find(rid);
  if (it == offers_.end()) return std::nullopt;
  return it->second;
}

// Only one install or download runs at a time: a second caller is refused while the flag is set.
bool Offers::begin_install() {
  std::lock_guard l(m_);
  if (installing_) return false;
  installing_ = true;
  return true;
}

void Offers::end_install() {
  std::lock_guard l(m_);
  installing_ = false;
}

// `emplace` keeps an existing entry, so any older package for the same number is erased first and
// its descriptor dropped.
void Offers::set_downloaded(uint64_t rid, file_scope::Fd package) {
  std::lock_guard l(m_);
  downloaded_.erase(rid);
  downloaded_.emplace(rid, std::move(package));
}

// `extract` removes the package as it is taken, so it is installed at most once; after a failed
// install it must be downloaded again.
std::optional<file_scope::Fd> Offers::take_downloaded(uint64_t rid) {
  std::lock_guard l(m_);
  auto node = downloaded_.extract(rid);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

// The offer is looked up before the install flag is taken, so an unknown number never holds the
// flag. `End` clears the flag on every return below. The result is empty only for `Download`.
util::Result<std::optional<Installed>> run_operation(Offers& offers, Operation op, uint64_t rid, InstallRequest base,
                                                     const Progress& progress) {
  auto update = offers.find(rid);
  if (!update) return util::err("The update is no longer offered: check for updates again");
  if (!offers.begin_install()) return util::err("An update is being installed already");
  struct End {
    Offers& o;
    ~End() { o.end_install(); }
  } end{offers};
  base.update = std::move(*update);
  // Checked here as well, so an update already waiting for a restart is refused before any work
  // starts.
  if (auto s = not_waiting(base.install_dir); !s) return s.take_error();
  if (op == Operation::DownloadAndInstall) {
    auto r = download_and_install_blocking(base, progress);
    if (!r) return r.take_error();
    return std::optional<Installed>(std::move(*r));
  }
  if (op == Operation::Download) {
    auto package = download_verified_blocking(base, progress);
    if (!package) return package.take_error();
    offers.set_downloaded(rid, std::move(*package));
    return std::optional<Installed>();
  }
  // Verified again as it is unpacked: what is installed is what the key signed.
  auto package = offers.take_downloaded(rid);
  if (!package) return util::err("The update has not been downloaded yet");
  auto r = install_package(package->get(), base);
  if (!r) return r.take_error();
  return std::optional<Installed>(std::move(*r));
}

}  // namespace pelnira::framework::updater

#include "platform/sim/net/callout_driver.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "framework/log.hpp"
#include "framework/store.hpp"
#include "platform/process_list.hpp"
#include "platform/sim/net/rights/client.hpp"
#include "util/unicode.hpp"

namespace pelnira::platform::sim {

namespace log = framework::log;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "pelnira_app_lib::platform::sim::callout_driver";
// A folder whose name several entries spell apart is tried in each spelling; this many at most.
constexpr size_t kMaxSpellings = 64;

constexpr int kDriverAccessDenied = 5;
constexpr int kErrDriverBlocked = 1275;

// "0:38" from mountinfo's third field.
std::optional<uint64_t> kernel_dev(std::string_view major_minor) {
  const auto colon = major_minor.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  try {
    const uint64_t major = std::stoull(std::string(major_minor.substr(0, colon)));
    const uint64_t minor = std::stoull(std::string(major_minor.substr(colon + 1)));
    return (major << 20) | minor;
  } catch (...) {
    return std::nullopt;
  }
}

// Mount points and roots write space, tab, newline and backslash as octal escapes.
std::string unescape_mount_field(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      const std::string_view oct = s.substr(i + 1, 3);
      if (oct.find_first_not_of("01234567") == std::string_view::npos) {
        out += static_cast<char>(std::stoi(std::string(oct), nullptr, 8));
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

struct MountLine {
  uint64_t id = 0;
  std::string major_minor, root, mount_point, fs_type;
};

std::vector<MountLine> parse_mountinfo(std::string_view text) {
  std::vector<MountLine> out;
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    // id parent major:minor root mount-point options [optional fields] - type source options
    size_t dash = 6;
    while (dash < w.size() && w[dash] != "-") ++dash;
    if (w.size() < 6 || dash + 1 >= w.size()) continue;
    MountLine m;
    try {
      m.id = std::stoull(w[0]);
    } catch (...) {
      continue;
    }
    m.major_minor = w[2];
    m.root = unescape_mount_field(w[3]);
    m.mount_point = unescape_mount_field(w[4]);
    m.fs_type = w[dash + 1];
    out.push_back(std::move(m));
  }
  return out;
}


// A path's id text without the volume: "\\" before each part, lowered as the id is.
std::string path_text(const fs::path& path) {
  return app_id_text(app_id_of_canonical_path(path)).substr(kAppIdVolume.size());
}

std::string ipv4_text(callout::Ipv4 ip) { return fmt::format("{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]); }

}  // namespace

namespace callout {

wfp::Guid connect_v4_key() { return wfp::guid_from_text("3c5a284f-af01-51fa-4361-6c6c50424144"); }
wfp::Guid connect_v6_key() { return wfp::guid_from_text("3c5a284f-af01-51fa-4361-6c6c50424145"); }
wfp::Guid bind_v4_key() { return wfp::guid_from_text("10636af3-50d6-4f53-acb7-d5af33217fca"); }
wfp::Guid bind_v6_key() { return wfp::guid_from_text("10636af3-50d6-4f53-acb7-d5af33217faa"); }

std::optional<Ipv4> redirect_address(const std::vector<uint8_t>& record) {
  if (record.size() != 20) return std::nullopt;
  const uint32_t family = record[0] | (record[1] << 8) | (record[2] << 16) | (static_cast<uint32_t>(record[3]) << 24);
  if (family != 2) return std::nullopt;
  return Ipv4{record[4], record[5], record[6], record[7]};
}

std::vector<Redirect> redirects_from(const std::vector<SimWfp::CalloutFilter>& filters) {
  struct Layer {
    wfp::Guid layer, callout;
    uint32_t bit;
  };
  const Layer layers[] = {{wfp::FWPM_LAYER_ALE_CONNECT_REDIRECT_V4, connect_v4_key(), PELNIRA_LAYER_CONNECT_V4},
                          {wfp::FWPM_LAYER_ALE_BIND_REDIRECT_V4, bind_v4_key(), PELNIRA_LAYER_BIND_V4},
                          {wfp::FWPM_LAYER_ALE_CONNECT_REDIRECT_V6, connect_v6_key(), PELNIRA_LAYER_CONNECT_V6},
                          {wfp::FWPM_LAYER_ALE_BIND_REDIRECT_V6, bind_v6_key(), PELNIRA_LAYER_BIND_V6}};
  struct Found {
    Redirect redirect;
    uint64_t newest = 0;
  };
  std::map<std::string, Found> by_id;
  for (const auto& f : filters) {
    uint32_t bit = 0;
    for (const auto& l : layers)
      if (f.layer == l.layer && f.callout_key == l.callout) bit = l.bit;
    auto ip = f.context ? redirect_address(*f.context) : std::nullopt;
    if (!bit || !ip) continue;
    for (const auto& blob : f.app_ids) {
      Found& found = by_id[app_id_text(blob)];
      found.redirect.app_id = app_id_text(blob);
      found.redirect.layers |= bit;
      if (f.filter_id >= found.newest) {
        found.newest = f.filter_id;
        found.redirect.ip = *ip;
      }
    }
  }
  std::vector<Redirect> out;
  for (auto& [id, found] : by_id) out.push_back(std::move(found.redirect));
  return out;
}

std::optional<FileIdentity> file_identity(const fs::path& path) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_INO | STATX_MNT_ID, &sx) != 0) return std::nullopt;
  FileIdentity id;
  id.ino = sx.stx_ino;
  // The kernel names the file by its super block's device, which mountinfo gives per mount; a
  // file system such as btrfs reports other devices to stat.
  id.dev = (static_cast<uint64_t>(sx.stx_dev_major) << 20) | sx.stx_dev_minor;
  if (sx.stx_mask & STATX_MNT_ID) {
    if (auto text = framework::read_file("/proc/self/mountinfo", framework::kTextFileBytes)) {
      for (const auto& m : parse_mountinfo(*text))
        if (m.id == sx.stx_mnt_id) {
          if (auto dev = kernel_dev(m.major_minor)) id.dev = *dev;
          break;
        }
    }
  }
  return id;
}

std::vector<fs::path> files_with_app_id(const std::string& app_id, uint32_t user) {
  std::vector<fs::path> out;
  if (app_id.rfind(kAppIdVolume, 0) != 0) return out;
  // The id's text after the volume: each folder and the name, lowered, with a backslash before
  // each. A name may hold backslashes of its own, so an entry is matched by the text it spells
  // (made the way the id is) where the rest of the id begins, never by splitting the id.
  const std::string wanted = app_id.substr(kAppIdVolume.size());
  if (wanted.empty() || wanted[0] != '\\') return out;
  struct Reached {
    fs::path path;
    size_t spelled = 0;  // how much of `wanted` its path spells
  };
  std::vector<Reached> here = {{"/", 0}};
  std::vector<fs::path> files;
  while (!here.empty()) {
    // The player's and root's entries before any other user's, so that no one else's spellings
    // take the places of the bound.
    std::vector<Reached> theirs, others;
    for (const auto& dir : here) {
      std::error_code ec;
      for (fs::directory_iterator it(dir.path, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string text = path_text(fs::path("/") / it->path().filename());
        if (wanted.compare(dir.spelled, text.size(), text) != 0) continue;
        const size_t spelled = dir.spelled + text.size();
        const bool whole = spelled == wanted.size();
        if (!whole && wanted[spelled] != '\\') continue;
        // The id comes from a path without links: an entry that is one spells no such path.
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        if (whole ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode)) continue;
        (st.st_uid == user || st.st_uid == 0 ? theirs : others).push_back({it->path(), spelled});
      }
    }
    theirs.insert(theirs.end(), others.begin(), others.end());
    if (theirs.size() > kMaxSpellings) theirs.resize(kMaxSpellings);
    here.clear();
    for (auto& r : theirs) {
      if (r.spelled == wanted.size())
        files.push_back(std::move(r.path));
      else
        here.push_back(std::move(r));
    }
  }
  for (const auto& candidate : files) {
    std::error_code ec;
    const fs::path canonical = fs::canonical(candidate, ec);
    if (ec || app_id_text(app_id_of_canonical_path(canonical)) != app_id) continue;
    if (!file_is_users(canonical.string(), user)) continue;
    out.push_back(canonical);
  }
  return out;
}

void RedirectTable::apply(const std::vector<Redirect>& redirects) {
  std::map<TargetKey, TargetValue, KeyLess> wanted;
  for (const auto& r : redirects) {
    for (const auto& file : files_with_app_id(r.app_id, user_)) {
      auto id = file_identity(file);
      if (!id) continue;
      TargetKey key{};
      key.dev = id->dev;
      key.ino = id->ino;
      key.uid = user_;
      TargetValue value{};
      std::memcpy(&value.ip4, r.ip.data(), 4);
      value.layers = r.layers;
      wanted[key] = value;
    }
  }
  // Nothing that is no longer asked for stays past this call.
  if (wanted.empty()) map_.set_count(0);
  for (auto it = held_.begin(); it != held_.end();) {
    if (wanted.count(it->first)) {
      ++it;
      continue;
    }
    map_.erase(it->first);
    it = held_.erase(it);
  }
  for (const auto& [key, value] : wanted) {
    auto held = held_.find(key);
    if (held != held_.end() && std::memcmp(&held->second, &value, sizeof value) == 0) continue;
    if (auto s = map_.put(key, value); !s) {
      log::warn(kLogTarget, "[callout_driver] cannot redirect file {}:{}: {}", key.dev, key.ino, s.error());
      continue;
    }
    held_[key] = value;
  }
  map_.set_count(static_cast<uint32_t>(held_.size()));
}

util::Status RedirectTable::holds(const fs::path& exe_path) const {
  if (auto id = file_identity(exe_path)) {
    TargetKey key{};
    key.dev = id->dev;
    key.ino = id->ino;
    key.uid = user_;
    if (held_.count(key)) return {};
  }
  return util::err(fmt::format("The callout driver holds nothing for '{}': no file of the player's that its "
                               "application id names could be held, so the game's traffic would not go through "
                               "the tunnel",
                               exe_path.string()));
}

KernelDriver::LoadFailure needs_root() {
  return {kDriverAccessDenied,
          "Access is denied. Redirecting the game's traffic needs root: start Pelnira as root (with sudo)."};
}

KernelDriver::LoadFailure no_cgroup_v2() {
  return {kErrDriverBlocked,
          "The game's traffic cannot be redirected: no cgroup v2 file system is mounted (none in "
          "/proc/self/mountinfo). Mount one, for example: mount -t cgroup2 none /sys/fs/cgroup/unified"};
}

KernelDriver::LoadFailure no_bpf(std::string_view what, std::string_view why) {
  return {kErrDriverBlocked,
          fmt::format("The game's traffic cannot be redirected: the kernel refused to {} its BPF programs ({}). It "
                      "needs BPF with cgroup socket hooks and its type information in /sys/kernel/btf/vmlinux.",
                      what, why)};
}

bool capabilities_suffice(uint64_t cap_effective) {
  auto has = [&](int cap) { return (cap_effective >> cap) & 1; };
  constexpr int kNetAdmin = 12, kSysAdmin = 21, kPerfmon = 38, kBpf = 39;
  if (has(kSysAdmin)) return true;
  return has(kBpf) && has(kPerfmon) && has(kNetAdmin);
}

std::optional<fs::path> cgroup2_root(std::string_view mountinfo) {
  for (const auto& m : parse_mountinfo(mountinfo))
    if (m.fs_type == "cgroup2" && m.root == "/") return fs::path(m.mount_point);
  return std::nullopt;
}

}  // namespace callout

// ---- the loaded programs ----------------------------------------------------------------------

struct BpfCalloutDriver::Loaded {
  // Where the network's rights are: in this process, or in its rights helper.
  std::unique_ptr<rights::AttachedRedirect> programs;
  std::unique_ptr<callout::RedirectTable> table;
  // Orders the applications of the filters: each reads the newest state once it holds this.
  std::mutex apply_m;
  uint64_t subscription = 0;

  void follow(SimWfp& wfp) {
    std::lock_guard l(apply_m);
    if (!table) return;
    auto redirects = callout::redirects_from(wfp.committed_callout_filters());
    table->apply(redirects);
    for (const auto& r : redirects)
      log::info(kLogTarget, "[callout_driver] redirecting {} to {} ({} file(s) held in all)", r.app_id, ipv4_text(r.ip),
                table->size());
    if (redirects.empty()) log::info(kLogTarget, "[callout_driver] no redirect filters");
  }

  ~Loaded() {
    // The table goes before the programs whose map it writes.
    table.reset();
  }
};

BpfCalloutDriver::BpfCalloutDriver(SimWfp& wfp, uint32_t user) : wfp_(wfp), user_(user) {}

// At exit the log may be gone already: this unloads without a word.
BpfCalloutDriver::~BpfCalloutDriver() {
  if (auto gone = std::exchange(loaded_, nullptr)) {
    wfp_.set_redirect_check({});
    wfp_.unsubscribe(gone->subscription);
  }
}

std::optional<KernelDriver::LoadFailure> BpfCalloutDriver::load() {
  std::lock_guard l(m_);
  if (loaded_) return std::nullopt;
  auto attached = rights::client().attach_redirect();
  if (auto* failure = std::get_if<KernelDriver::LoadFailure>(&attached)) return *failure;
  auto loaded = std::make_shared<Loaded>();
  loaded->programs = std::move(std::get<std::unique_ptr<rights::AttachedRedirect>>(attached));
  loaded->table = std::make_unique<callout::RedirectTable>(*loaded->programs, user_);
  // The listener keeps what it acts on alive, whatever happens to this object meanwhile.
  std::weak_ptr<Loaded> weak = loaded;
  SimWfp* wfp = &wfp_;
  loaded->subscription = wfp_.subscribe([weak, wfp] {
    if (auto l = weak.lock()) l->follow(*wfp);
  });
  loaded->follow(wfp_);
  wfp_.set_redirect_check([weak](const std::string& exe_path) -> util::Status {
    auto l = weak.lock();
    if (!l) return {};
    std::lock_guard g(l->apply_m);
    return l->table ? l->table->holds(exe_path) : util::Status{};
  });
  log::info(kLogTarget, "[callout_driver] loaded: {} programs attached at {} for user {}",
            loaded->programs->program_ids().size(), loaded->programs->cgroup().string(), user_);
  loaded_ = std::move(loaded);
  return std::nullopt;
}

void BpfCalloutDriver::unload() {
  std::shared_ptr<Loaded> gone;
  {
    std::lock_guard l(m_);
    gone = std::exchange(loaded_, nullptr);
  }
  if (!gone) return;
  wfp_.set_redirect_check({});
  wfp_.unsubscribe(gone->subscription);
  {
    std::lock_guard l(gone->apply_m);
    gone->table.reset();
  }
  log::info(kLogTarget, "[callout_driver] unloaded");
}

bool BpfCalloutDriver::loaded() const {
  std::lock_guard l(m_);
  return loaded_ != nullptr;
}

util::json BpfCalloutDriver::describe() const {
  std::lock_guard l(m_);
  if (!loaded_) return util::json::object();
  return util::json{{"cgroup", loaded_->programs->cgroup().string()}, {"programs", loaded_->programs->program_ids()}};
}

}  // namespace pelnira::platform::sim

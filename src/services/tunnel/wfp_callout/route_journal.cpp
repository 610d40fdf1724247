/*
 * Keeps a JSON file of route entries, each a route plus the boot id and network namespace it was
 * recorded in. Every public call takes the mutex, reads the whole file, changes the list and
 * writes it back, so calls from threads of one process never interleave. record appends an entry
 * before a route is added, forget drops the matching entry once the route is gone, and undo_left
 * runs delete_route at start for leftovers of this boot and namespace. A file that fails to parse
 * is moved aside and read as empty.
 */
#include "services/tunnel/wfp_callout/route_journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "framework/log.hpp"
#include "framework/store.hpp"
#include "util/ip_text.hpp"
#include "util/json.hpp"
#include "util/unicode.hpp"

namespace pelnira::services::tunnel::wfp_callout {

namespace log = framework::log;

namespace {

constexpr std::string_view kRouteJournalLog = "pelnira_app_lib::services::tunnel::wfp_callout::route_journal";

// The kernel's boot id with its trailing newline trimmed, or an empty string when it cannot be
// read.
std::string this_boot() {
  auto id = framework::read_file("/proc/sys/kernel/random/boot_id", framework::kLineFileBytes);
  return id.ok() ? util::trim(*id) : std::string();
}

// The calling thread's network namespace, which the routes it adds live in.
std::string this_netns() {
  struct stat st {};
  if (::stat("/proc/thread-self/ns/net", &st) != 0) return {};
  // The namespace link's device and inode, written as "dev:ino". Threads in one namespace get the
  // same text, and a different namespace has a different inode.
  return fmt::format("{}:{}", st.st_dev, st.st_ino);
}

constexpr std::string_view kJournalHostMask = "255.255.255.255";

// What the program adds is a host route to an address through a gateway; an entry naming
// anything else (a network of someone else's, say) was not written by it.
bool ours(const JournaledRoute& r) {
  return r.mask == kJournalHostMask && util::parse_ipv4(r.destination) && util::parse_ipv4(r.gateway);
}

}  // namespace

util::Result<RouteGone> delete_route(platform::ProcessRunner& runner, const JournaledRoute& route) {
  auto del = runner.run("route", {"delete", route.destination, "mask", route.mask, route.gateway});
  if (!del.ok()) return util::err(fmt::format("failed to spawn route delete: {}", del.error()));
  // A zero exit is Removed. A failure whose combined output contains "Element not found" is
  // NotThere. Any other failure becomes an error that carries the exit status and the tool's text.
  if (del->success()) return RouteGone::Removed;
  const std::string said = util::trim(del->stdout_text + del->stderr_text);
  if (said.find("Element not found") != std::string::npos) return RouteGone::NotThere;
  return util::err(fmt::format("route delete failed (exit {}): {}", del->status_text(), said));
}

util::Result<std::vector<RouteJournal::Entry>> RouteJournal::parse_entries(std::string_view text) const {
  auto doc = util::parse_strict(text);
  if (!doc.ok()) return util::err(fmt::format("failed to parse {}: {}", file_.string(), doc.error()));
  util::RecordReader top(*doc, "RouteJournal");
  const util::json* routes = top.array("routes");
  // routes is dereferenced only after the top-level reader reports success.
  if (auto st = top.finish(); !st.ok()) return util::err(fmt::format("failed to parse {}: {}", file_.string(), st.error()));
  std::vector<Entry> out;
  for (const auto& e : *routes) {
    util::RecordReader r(e, "JournaledRoute");
    // Braced: read in the order written.
    Entry entry{{r.str("destination"), r.str("mask"), r.str("gateway")}, r.str("boot"), r.str("netns")};
    // One bad entry fails the whole file, so read_entries moves the file aside rather than keep
    // the entries that did parse.
    if (auto st = r.finish(); !st.ok())
      return util::err(fmt::format("failed to parse {}: {}", file_.string(), st.error()));
    out.push_back(std::move(entry));
  }
  return out;
}

std::vector<RouteJournal::Entry> RouteJournal::read_entries() const {
  std::error_code ec;
  // No file means nothing is recorded. write_entries produces that state by removing the file once
  // the list is empty.
  if (!std::filesystem::exists(file_, ec)) return {};
  auto text = framework::read_file(file_, framework::kTextFileBytes);
  // A file that cannot be read is left in place and reads as empty, unlike a file that cannot be
  // parsed.
  if (!text.ok()) {
    log::warn(kRouteJournalLog, "[routes] cannot read {}: {}", file_.string(), text.error());
    return {};
  }
  auto entries = parse_entries(*text);
  if (entries.ok()) return std::move(*entries);
  // As with a damaged store file: kept beside it for whoever wants to look, and not acted on.
  if (auto aside = framework::move_aside(file_))
    log::warn(kRouteJournalLog, "[routes] {}; moved it aside to {}, and the routes it named are not taken back",
              entries.error(), aside->string());
  else
    log::warn(kRouteJournalLog, "[routes] {}; could not move it aside, and the routes it named are not taken back",
              entries.error());
  return {};
}

util::Status RouteJournal::write_entries(const std::vector<Entry>& entries) const {
  // An empty list removes the file rather than writing an empty array.
  if (entries.empty()) {
    if (auto s = framework::remove_file(file_); !s.ok()) return s;
  } else {
    util::json routes = util::json::array();
    for (const auto& e : entries)
      routes.push_back({{"destination", e.route.destination}, {"mask", e.route.mask}, {"gateway", e.route.gateway},
                        {"boot", e.boot}, {"netns", e.netns}});
    // Mode 0600 lets only the owner read and write the file.
    if (auto s = framework::write_file_atomic(file_, util::json{{"routes", routes}}.dump(), 0600); !s.ok()) return s;
  }
  // The rename (or removal) itself reaches the disk before the route is changed.
  int dir = ::open(file_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // If the folder cannot be opened, the sync is skipped and the write still reports success.
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

util::Status RouteJournal::record(const JournaledRoute& route) {
  std::lock_guard l(m_);
  auto entries = read_entries();
  // The same route recorded twice gets two entries, and each forget call removes only one of them.
  entries.push_back({route, this_boot(), this_netns()});
  return write_entries(entries);
}

void RouteJournal::forget(const JournaledRoute& route) {
  std::lock_guard l(m_);
  auto entries = read_entries();
  const std::string boot = this_boot(), netns = this_netns();
  // Only an entry made in this boot and this namespace matches. The first match is erased and the
  // file is rewritten; with no match, nothing is written.
  for (auto it = entries.begin(); it != entries.end(); ++it)
    if (it->route == route && it->boot == boot && it->netns == netns) {
      entries.erase(it);
      // forget returns nothing, so a failed write is only logged, and the entry stays on disk for
      // undo_left.
      if (auto s = write_entries(entries); !s.ok()) log::warn(kRouteJournalLog, "[routes] {}", s.error());
      return;
    }
}

void RouteJournal::undo_left(platform::ProcessRunner& runner) {
  std::lock_guard l(m_);
  auto entries = read_entries();
  if (entries.empty()) return;
  const std::string boot = this_boot(), netns = this_netns();
  std::vector<Entry> kept;
  for (auto& e : entries) {
    // An entry from another boot is not added to kept, so it disappears at the rewrite below.
    if (e.boot != boot) continue;
    if (e.netns != netns) {
      kept.push_back(std::move(e));
      continue;
    }
    if (!ours(e.route)) {
      log::warn(kRouteJournalLog,
                "[routes] {} names a route to {} mask {} via {}, which is not one this program adds; left it alone",
                file_.string(), e.route.destination, e.route.mask, e.route.gateway);
      continue;
    }
    auto gone = delete_route(runner, e.route);
    // Removed and NotThere both drop the entry. Only a failed delete keeps it, so the next start
    // tries again.
    if (gone.ok() && *gone == RouteGone::Removed) {
      log::info(kRouteJournalLog, "[routes] removed the route to {} via {} that an earlier run left behind",
                e.route.destination, e.route.gateway);
    } else if (gone.ok()) {
      log::info(kRouteJournalLog, "[routes] the route to {} via {} that an earlier run recorded is not there; nothing removed",
                e.route.destination, e.route.gateway);
    } else {
      log::warn(kRouteJournalLog, "[routes] the route to {} via {} that an earlier run left behind stays: {}",
                e.route.destination, e.route.gateway, gone.error());
      kept.push_back(std::move(e));
    }
  }
  // kept may be empty, and then write_entries removes the file.
  if (auto s = write_entries(kept); !s.ok()) log::warn(kRouteJournalLog, "[routes] {}", s.error());
}

}  // namespace pelnira::services::tunnel::wfp_callout

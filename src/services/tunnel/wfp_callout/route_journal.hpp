#pragma once
// What the program adds to the system's routing (the relay endpoint's host route), written down
// and synced before each addition, so that what a run could not take back itself (it was killed,
// it crashed) is taken back at the next start: exactly those routes, never one the program did
// not add. One small file in the program's runtime folder, which one run at a time holds; each
// entry names the boot and the network namespace it was made in, as the route lives in both.
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process_runner.hpp"
#include "util/result.hpp"

namespace pelnira::services::tunnel::wfp_callout {

struct JournaledRoute {
  std::string destination, mask, gateway;
  bool operator==(const JournaledRoute&) const = default;
};

class RouteJournal {
 public:
  explicit RouteJournal(std::filesystem::path file) : file_(std::move(file)) {}

  // Before the route is added.
  util::Status record(const JournaledRoute& route);
  // Once the route is deleted, or its addition did not make it (it was there already).
  void forget(const JournaledRoute& route);
  // At start: deletes every route a run before this one recorded in this boot and network
  // namespace and left behind. Entries of an earlier boot are dropped (their routes went with
  // it); those of another namespace wait for a start there. An entry that is not a host route
  // through a gateway was never written by this program: it is dropped and its route left alone.
  void undo_left(platform::ProcessRunner& runner);

  const std::filesystem::path& file() const { return file_; }

 private:
  struct Entry {
    JournaledRoute route;
    std::string boot, netns;
  };
  // The entries; a file the strict reader refuses is moved aside and reads as none.
  std::vector<Entry> read_entries() const;
  util::Result<std::vector<Entry>> parse_entries(std::string_view text) const;
  util::Status write_entries(const std::vector<Entry>& entries) const;

  std::filesystem::path file_;
  std::mutex m_;
};

enum class RouteGone {
  Removed,   // the tool deleted it
  NotThere,  // the tool found no such route ("Element not found"): nothing was deleted
};

// Deletes the route ("route delete DEST mask MASK GATEWAY"): how it went, or what the tool said
// when it refused.
util::Result<RouteGone> delete_route(platform::ProcessRunner& runner, const JournaledRoute& route);

}  // namespace pelnira::services::tunnel::wfp_callout

#pragma once
// The process list on Linux, read from /proc. A walk reads, per process, its `exe` link, which
// names the program it runs, and nothing else while that stays the same: the name it gives is
// kept from the walk that first saw it. Only a process whose link cannot be read (a kernel
// thread, another user's process, one that has ended) has its "stat" read for its state and the
// kernel's own name; a walk for apps' names skips known kernel threads altogether. The real user
// id, which a running process may change, is read at every walk for the processes it returns.
#include <filesystem>
#include <mutex>
#include <unordered_map>

#include "platform/process_list.hpp"

namespace pelnira::platform::sim {

class ProcProcessList : public ProcessList {
 public:
  explicit ProcProcessList(std::filesystem::path proc_root = "/proc") : root_(std::move(proc_root)) {}
  std::vector<ProcessInfo> snapshot() override;
  std::vector<ProcessInfo> snapshot_named(const std::set<std::string>& lower_names) override;

  struct Known {
    std::string link;   // the `exe` link as read, empty when it could not be
    std::string comm;   // the kernel's name, when the link could not be read
    bool kernel = false;  // a kernel thread: no program, and its name the kernel's
    uint64_t folder = 0;  // the inode of its /proc folder, which a reused pid's process does not share
    std::optional<std::string> exe_path;
    std::string name, lower;
    uint64_t seen = 0;  // the walk that last saw it
  };

 private:
  std::vector<ProcessInfo> walk(const std::set<std::string>* lower_names);

  std::filesystem::path root_;
  std::mutex m_;
  std::unordered_map<uint32_t, Known> known_;
  uint64_t walks_ = 0;
};

}  // namespace pelnira::platform::sim

#pragma once
// One running instance per user. The first start holds a lock file and listens on a Unix socket
// in the runtime folder (folder 0700, socket 0600, and only peers of our own user are heard); a
// later start sends its arguments and working directory there and ends. What arrives is untrusted: one message per connection, bounded in size, argument count
// and length. An argument over its bound (a deep link longer than 8 KiB, say), or past the count,
// is left out, logged, and named in the answer the running instance sends back, which the later
// start shows its user; the start itself is still taken and the window comes forward.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "util/result.hpp"

namespace pelnira::framework {

inline constexpr size_t kMaxHandoverBytes = 64 * 1024;
inline constexpr size_t kMaxHandoverArgs = 32;
inline constexpr size_t kMaxHandoverArgBytes = 8 * 1024;

struct Handover {
  std::vector<std::string> args;
  std::string cwd;
  // Read from a message only: what was left out, as the later start's user is told it.
  std::vector<std::string> refused = {};
  // How many arguments there were past those the message carries.
  size_t left_out = 0;
};
util::Result<Handover> parse_handover(std::string_view text);
std::string handover_text(const Handover& h);
// What a later start sends: `h` within the bounds, with the count of what it kept back.
std::string handover_message(const Handover& h);

class SingleInstance {
 public:
  using OnSecond = std::function<void(Handover)>;
  // Called from the listening thread for each second launch. A folder that is a link, not a folder,
  // another user's or open to every user's writes is refused, with why; one that is missing is made
  // (mode 0700), and an existing one's mode is left as it is.
  static util::Result<std::unique_ptr<SingleInstance>> claim(const std::filesystem::path& folder, OnSecond on_second);
  ~SingleInstance();

  // Another instance runs when `claim` found the lock taken: hand it our start and end.
  bool primary() const { return listen_fd_ >= 0; }
  // The running instance's refusals (empty when it took everything), or why it could not be told.
  util::Result<std::vector<std::string>> hand_over(const Handover& h) const;
  // Tries the hand-over until it goes through or `patience` has passed: the running instance may
  // be between taking the lock and listening, or just ending. The last failure when it never
  // went through.
  util::Result<std::vector<std::string>> hand_over_patiently(
      const Handover& h, std::chrono::milliseconds patience,
      std::chrono::milliseconds pause = std::chrono::milliseconds(100)) const;

 private:
  SingleInstance() = default;
  void serve();

  std::filesystem::path socket_path_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  OnSecond on_second_;
  std::thread thread_;
};

}  // namespace pelnira::framework

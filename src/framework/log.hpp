#pragma once
// The program's log: one line per record,
//   [YYYY-MM-DD][HH:MM:SS][target][LEVEL] message
// in UTC, info and above, to standard output, to the log file and to the page. The target is
// the module path of the writing code; every module keeps its own constant for it.
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace pelnira::framework::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level l);
// The page's level names ("info", "warn", "error", ...) and numbers 1..5.
std::optional<Level> level_from_text(std::string_view s);

// Largest log file; the file is started anew before a write would take it past this.
inline constexpr uint64_t kMaxFileBytes = 5'242'880;

// Longest outside text (an answer body, a peer's error, a file's contents) in a log line, in
// code points; and longest whole message, so no record can push the file's history out.
inline constexpr size_t kMaxOutsideChars = 2048;
inline constexpr size_t kMaxMessageChars = 16384;

// Text from outside the program, as it goes into a log line: one line that reads in its own
// order, so it cannot forge a record (line breaks and other C0 controls escaped as \n, \r,
// \x1b; the C1 controls, U+2028, U+2029 and the bidirectional controls as \u{2028}), cut to
// `max_chars` code points with the full size noted after the cut. Other text is kept as it is.
std::string outside(std::string_view text, size_t max_chars = kMaxOutsideChars);

struct Record {
  Level level;
  std::string target;
  std::string message;
  std::string line;  // the formatted line, without the line feed
};

using Sink = std::function<void(const Record&)>;

// Whether records of this level are written: info and above.
constexpr bool enabled(Level level) { return static_cast<int>(level) <= static_cast<int>(Level::Info); }

// Writes one record (dropped when below info). The message itself passes through `outside`
// with kMaxMessageChars, whatever its parts were.
void write(Level level, std::string_view target, std::string_view message);

template <typename... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  write(Level::Error, target, fmt::format(f, std::forward<A>(a)...));
}
template <typename... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  write(Level::Warn, target, fmt::format(f, std::forward<A>(a)...));
}
template <typename... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  write(Level::Info, target, fmt::format(f, std::forward<A>(a)...));
}
// Below info nothing is written, so nothing is formatted either: these may stand on packet paths.
template <typename... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if constexpr (enabled(Level::Debug)) write(Level::Debug, target, fmt::format(f, std::forward<A>(a)...));
}
template <typename... A>
void trace(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if constexpr (enabled(Level::Trace)) write(Level::Trace, target, fmt::format(f, std::forward<A>(a)...));
}

// The line format, for a given UTC time in seconds since the epoch.
std::string format_line(int64_t unix_seconds, Level level, std::string_view target, std::string_view message);

// Output set-up, done by the program at start; tests leave stdout off and capture.
void set_stdout(bool on);
// Names the log file (creating its folders); later writes append, with the size rule. The file is
// opened without following a link and its mode is left as it is; a file that cannot be opened so
// is named in one warning and the run logs without it. The file is opened anew when something else removed it, so the next line starts a new one.
void set_file(const std::filesystem::path& path);
void clear_file();
// The page output (the bridge installs it); called outside the log's lock.
void set_page_sink(Sink sink);
// Test hook: overrides the clock of the time stamps (seconds since the epoch); empty restores.
void set_time_source(std::function<int64_t()> now);

// In a child forked from this threaded process: drop every record from now on, as the log's lock
// may be held by a thread that did not come along.
void silence_this_process();

// Extra sinks, called under the log's lock in record order.
int add_sink(Sink sink);
void remove_sink(int id);

// Collects records while it lives; for tests.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::vector<Record> records() const;
  std::vector<std::string> messages() const;
  std::vector<std::string> messages(Level level) const;
  bool contains(std::string_view message_part) const;

 private:
  int id_;
  mutable std::mutex m_;
  std::vector<Record> records_;
};

}  // namespace pelnira::framework::log

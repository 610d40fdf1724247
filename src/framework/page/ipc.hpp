#pragma once
// Named commands from the page: a registry of command bodies, each reading its arguments from
// one JSON object through `Args`, answering one JSON value or failing with one text.
//
// Short bodies run inline on the main loop; the others run as tasks on the async runtime. The
// dispatcher keeps nothing between requests, so any number may be in flight at once.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "framework/app.hpp"
#include "framework/runtime.hpp"
#include "services/server_node.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace pelnira::framework::ipc {

// A command's answer as JSON text, so records keep their member order. Default: null.
class Answer {
 public:
  Answer() = default;
  Answer(const util::json& v) : text_(util::to_text(v)) {}          // NOLINT(implicit)
  Answer(const util::ordered_json& v) : text_(util::to_text(v)) {}  // NOLINT(implicit)
  // `json_text` must be one valid JSON value.
  static Answer from_text(std::string json_text);
  const std::string& text() const { return text_; }

 private:
  std::string text_ = "null";
};

using Outcome = util::Result<Answer>;

struct Request {
  std::string cmd;
  // The JSON object of arguments; empty when the call carried a raw byte body instead.
  std::optional<util::json> args = util::json::object();
};

// Called exactly once per dispatched request, from whichever thread finished it.
using Reply = std::function<void(const Outcome&)>;

// Thrown by a failing argument read and caught by the dispatcher, so the body stops at its first
// bad argument and later arguments are not read. Never escapes the dispatcher.
struct ArgError {
  std::string text;
};

// The arguments of one request. Read every argument at the top of the body, in the command's
// reading order, before doing anything else: the first failing read ends the request.
class Args {
 public:
  Args(App& app, std::string cmd, const std::optional<util::json>* body);

  App& app() const { return app_; }
  const std::string& command() const { return cmd_; }

  std::string text(std::string_view key);
  std::optional<std::string> opt_text(std::string_view key);
  bool boolean(std::string_view key);
  std::optional<bool> opt_bool(std::string_view key);
  // Any JSON value, null included; only an absent key fails.
  util::json value(std::string_view key);
  std::optional<util::json> opt_value(std::string_view key);
  int64_t i64(std::string_view key);
  std::optional<int64_t> opt_i64(std::string_view key);
  uint64_t u64(std::string_view key);
  std::optional<uint64_t> opt_u64(std::string_view key);
  services::ServerNode server_node(std::string_view key);
  std::vector<services::ServerNode> server_nodes(std::string_view key);

  // A registered state object; the key only names it in the error text.
  template <typename T>
  std::shared_ptr<T> state(std::string_view key) {
    auto p = app_.try_state<T>();
    if (!p)
      throw ArgError{fmt::format(
          "state not managed for field `{}` on command `{}`. You must call `.manage()` before using "
          "this command",
          key, cmd_)};
    return p;
  }

  // Any other kind: `convert` turns the present JSON value into T or gives the reader's message.
  template <typename T, typename F>
  T read(std::string_view key, F convert) {
    const util::json* m = member(key, true);
    util::Result<T> r = convert(*m);
    if (!r) fail(key, r.error());
    return std::move(*r);
  }
  template <typename T, typename F>
  std::optional<T> opt_read(std::string_view key, F convert) {
    const util::json* m = member(key, false);
    if (!m) return std::nullopt;
    util::Result<T> r = convert(*m);
    if (!r) fail(key, r.error());
    return std::move(*r);
  }

 private:
  // The member under `key`, or nullptr when absent and optional (null counts as absent for
  // optional kinds). Fails for a byte body and for an absent required key.
  const util::json* member(std::string_view key, bool required, bool null_is_absent = true);
  [[noreturn]] void fail(std::string_view key, const std::string& message) const;

  App& app_;
  std::string cmd_;
  const std::optional<util::json>* body_;
};

// "Command {} not found": the answer for a name that nothing handles.
std::string not_found_text(std::string_view name);
// "invalid args `{key}` for command `{cmd}`: {message}": the answer for an argument that cannot be read.
std::string invalid_args_text(std::string_view key, std::string_view cmd, std::string_view message);

class Dispatcher {
 public:
  using InlineBody = std::function<Outcome(Args&)>;
  // Write task bodies as free functions or captureless lambdas: a capturing lambda coroutine
  // loses its captures at the first suspension.
  using TaskBody = std::function<Task<Outcome>(Args&)>;

  explicit Dispatcher(App& app) : app_(app) {}
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Registers a body under its exact, case-sensitive name; a second registration replaces it.
  void add_inline(std::string name, InlineBody body);
  void add_task(std::string name, TaskBody body);

  bool contains(std::string_view name) const;
  std::vector<std::string> names() const;

  // Runs one request. Unknown name: returns false, nothing runs and `reply` is never called.
  // Inline: the body runs on the main loop (at once when called there). Task: a task is spawned
  // on the runtime. Either way `reply` gets the answer or the one failure text.
  bool dispatch(Request req, Reply reply);

  App& app() const { return app_; }

 private:
  struct Entry {
    InlineBody inline_body;
    TaskBody task_body;
  };
  static Task<void> run_task(App* app, TaskBody body, Request req, Reply reply);

  App& app_;
  mutable std::mutex m_;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace pelnira::framework::ipc

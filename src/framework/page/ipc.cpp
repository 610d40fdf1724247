/*
 * Runs page commands through a registry keyed by name. Each request is looked up under the
 * dispatcher's lock, its entry is copied out, and the body runs without the lock: inline bodies on
 * the main loop, task bodies as a spawned coroutine. `Args` reads arguments from the request's
 * JSON object and reports the first bad one by throwing `ArgError`. `run_inline` and `run_task`
 * turn that into the failure text and turn any other exception into a logged internal error, then
 * call the reply with the outcome.
 */
#include "framework/page/ipc.hpp"

#include <exception>

#include "framework/log.hpp"

namespace pelnira::framework::ipc {

namespace {
constexpr std::string_view kLogTarget = "pelnira_app_lib::framework::ipc";

// Wraps the list reader in the same shape as a single-value converter, so `Args::read` can use it
// for `server_nodes`.
util::Result<std::vector<services::ServerNode>> to_nodes(const util::json& v) {
  return util::read_list<services::ServerNode>(v, services::server_node_from_json);
}
}  // namespace

Answer Answer::from_text(std::string json_text) {
  Answer a;
  // The text is stored as given, without any check.
  a.text_ = std::move(json_text);
  return a;
}

std::string not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

std::string invalid_args_text(std::string_view key, std::string_view cmd, std::string_view message) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, cmd, message);
}

Args::Args(App& app, std::string cmd, const std::optional<util::json>* body)
    : app_(app), cmd_(std::move(cmd)), body_(body) {}

void Args::fail(std::string_view key, const std::string& message) const {
  // Example: key `url`, command `plugin:opener|open_url` and message m give "invalid args `url`
  // for command `plugin:opener|open_url`: m".
  throw ArgError{invalid_args_text(key, cmd_, message)};
}

const util::json* Args::member(std::string_view key, bool required, bool null_is_absent) {
  // A request with a byte body has no JSON object, so every key read fails here, optional ones
  // included.
  if (!body_->has_value())
    fail(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", cmd_,
                          key));
  const util::json& obj = **body_;
  const util::json* m = nullptr;
  // A body that is not an object counts as having no members: required keys fail and optional ones
  // are absent.
  if (obj.is_object()) {
    auto it = obj.find(key);
    if (it != obj.end()) m = &*it;
  }
  // Null turns into absent only for an optional read that asks for it. A required key that holds
  // null stays present and goes to the converter, which decides whether null is acceptable.
  if (m && m->is_null() && null_is_absent && !required) m = nullptr;
  if (!m && required) fail(key, fmt::format("command {} missing required key {}", cmd_, key));
  return m;
}

std::string Args::text(std::string_view key) { return read<std::string>(key, util::read_string); }
std::optional<std::string> Args::opt_text(std::string_view key) { return opt_read<std::string>(key, util::read_string); }
bool Args::boolean(std::string_view key) { return read<bool>(key, util::read_bool); }
std::optional<bool> Args::opt_bool(std::string_view key) { return opt_read<bool>(key, util::read_bool); }

// `value` and `opt_value` pass false for `null_is_absent`, so a null member comes back as JSON
// null instead of being treated as missing.
util::json Args::value(std::string_view key) { return *member(key, true, false); }
std::optional<util::json> Args::opt_value(std::string_view key) {
  const util::json* m = member(key, false, false);
  if (!m) return std::nullopt;
  return *m;
}

int64_t Args::i64(std::string_view key) { return read<int64_t>(key, util::read_number<int64_t>); }
std::optional<int64_t> Args::opt_i64(std::string_view key) { return opt_read<int64_t>(key, util::read_number<int64_t>); }
uint64_t Args::u64(std::string_view key) { return read<uint64_t>(key, util::read_number<uint64_t>); }
std::optional<uint64_t> Args::opt_u64(std::string_view key) { return opt_read<uint64_t>(key, util::read_number<uint64_t>); }

services::ServerNode Args::server_node(std::string_view key) {
  return read<services::ServerNode>(key, services::server_node_from_json);
}
std::vector<services::ServerNode> Args::server_nodes(std::string_view key) {
  return read<std::vector<services::ServerNode>>(key, to_nodes);
}

void Dispatcher::add_inline(std::string name, InlineBody body) {
  std::lock_guard l(m_);
  // Assigning rather than emplacing lets a second registration replace the first; each entry has
  // exactly one of its two bodies set.
  entries_[std::move(name)] = Entry{std::move(body), nullptr};
}

void Dispatcher::add_task(std::string name, TaskBody body) {
  std::lock_guard l(m_);
  entries_[std::move(name)] = Entry{nullptr, std::move(body)};
}

bool Dispatcher::contains(std::string_view name) const {
  std::lock_guard l(m_);
  return entries_.find(name) != entries_.end();
}

std::vector<std::string> Dispatcher::names() const {
  // The names come back in the map's sorted order, not in the order they were registered.
  std::lock_guard l(m_);
  std::vector<std::string> out;
  for (const auto& [name, e] : entries_) out.push_back(name);
  return out;
}

namespace {
// A body that throws is a fault of ours; the page still gets an answer instead of waiting.
Outcome internal_failure(const std::string& cmd, const char* what) {
  // The exception text goes only to the log; the page gets a generic text that names only the
  // command.
  log::error(kLogTarget, "[ipc] command {} failed internally: {}", cmd, what);
  return util::err(fmt::format("internal error in command {}", cmd));
}

Outcome run_inline(App& app, const Dispatcher::InlineBody& body, const Request& req) {
  try {
    // `Args` is built inside the try block so a failing read throws into the handlers below;
    // `ArgError` already carries the finished argument text.
    Args args(app, req.cmd, &req.args);
    return body(args);
  } catch (const ArgError& e) {
    return util::err(e.text);
  } catch (const std::exception& e) {
    return internal_failure(req.cmd, e.what());
  } catch (...) {
    return internal_failure(req.cmd, "unknown exception");
  }
}
}  // namespace

Task<void> Dispatcher::run_task(App* app, TaskBody body, Request req, Reply reply) {
  // The outcome is collected first and the reply made after the try block, so the reply happens
  // once whether the body answered or threw. The request lives in the coroutine frame, which
  // `Args` points into while the body runs.
  std::optional<Outcome> out;
  try {
    Args args(*app, req.cmd, &req.args);
    out.emplace(co_await body(args));
  } catch (const ArgError& e) {
    out.emplace(util::err(e.text));
  } catch (const std::exception& e) {
    out.emplace(internal_failure(req.cmd, e.what()));
  } catch (...) {
    out.emplace(internal_failure(req.cmd, "unknown exception"));
  }
  reply(*out);
}

bool Dispatcher::dispatch(Request req, Reply reply) {
  Entry entry;
  {
    // The entry is copied under the lock and the lock is released before the body runs. A body may
    // therefore register or list commands, and a replacement made during a run does not affect the
    // copy that is running.
    std::lock_guard l(m_);
    auto it = entries_.find(req.cmd);
    if (it == entries_.end()) return false;
    entry = it->second;
  }
  if (entry.task_body) {
    // The spawned task owns the body, the request and the reply, so `dispatch` returns at once and
    // the reply comes later from the task.
    app_.spawn(run_task(&app_, std::move(entry.task_body), std::move(req), std::move(reply)));
    return true;
  }
  MainLoop& loop = app_.main_loop();
  // On the main loop thread the inline body runs now, and the reply is made before `dispatch`
  // returns.
  if (loop.on_loop_thread()) {
    reply(run_inline(app_, entry.inline_body, req));
    return true;
  }
  // Posted rather than waited for: the caller is a socket thread, and a main loop that is busy
  // stopping that very thread must not be waited on.
  loop.post([app = &app_, body = std::move(entry.inline_body), req = std::move(req), reply = std::move(reply)] {
    // The lambda owns moved copies of the body, the request and the reply, so they stay alive
    // until the loop runs it.
    reply(run_inline(*app, body, req));
  });
  return true;
}

}  // namespace pelnira::framework::ipc

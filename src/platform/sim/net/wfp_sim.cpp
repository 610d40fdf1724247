/*
 * Keeps an in-memory model of a filtering engine's sessions, one engine-wide transaction, and its
 * providers, sublayers, callouts, provider contexts and filters, and checks each call the way the
 * engine would. Each session, transaction, add and delete call holds a CallLock for its whole run.
 * When the call returns, the lock's destructor recomputes the committed callout filters, writes a
 * JSON snapshot into the shared machine state, releases the mutex and then tells subscribers if
 * the committed set changed. Changes inside a transaction are journaled as undo closures, which
 * are replayed in reverse on abort or on closing the owning session. Objects that a dynamic
 * session adds without the persistent flag are owned by that session and dropped when it closes.
 */
#include "platform/sim/net/wfp_sim.hpp"

#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "platform/sim/machine_state.hpp"
#include "util/unicode.hpp"

namespace pelnira::platform::sim {

using namespace wfp;

namespace {

// Only the connect-redirect and bind-redirect layers, IPv4 and IPv6, are modelled; callout_add and
// filter_add answer FWP_E_LAYER_NOT_FOUND for any other layer.
bool known_layer(const Guid& g) {
  return g == FWPM_LAYER_ALE_CONNECT_REDIRECT_V4 || g == FWPM_LAYER_ALE_CONNECT_REDIRECT_V6 ||
         g == FWPM_LAYER_ALE_BIND_REDIRECT_V4 || g == FWPM_LAYER_ALE_BIND_REDIRECT_V6;
}

// filter_add checks this after the conditions, so a filter with both a bad condition and a bad
// action reports the condition.
bool known_action(uint32_t t) {
  return t == FWP_ACTION_BLOCK || t == FWP_ACTION_PERMIT || t == FWP_ACTION_CALLOUT_TERMINATING ||
         t == FWP_ACTION_CALLOUT_INSPECTION || t == FWP_ACTION_CALLOUT_UNKNOWN;
}

constexpr Status kNullPointer = 0x8032001C;  // FWP_E_NULL_POINTER
// The only bit transaction_begin accepts. It is not stored, so writes inside a read-only
// transaction still go through and are journaled like any others.
constexpr uint32_t kTxnReadOnly = 0x00000001;

// An absent display name shows as an empty string in the snapshot.
std::string text_of(const std::optional<std::u16string>& s) { return s ? util::from_utf16(*s) : std::string(); }

}  // namespace

// Reads the blob as little-endian UTF-16 pairs and stops at the first zero unit or when fewer than
// two bytes remain, so an odd trailing byte is ignored; {'a',0,'b',0,0,0} gives "ab".
std::string app_id_text(const std::vector<uint8_t>& blob) {
  std::u16string wide;
  for (size_t i = 0; i + 1 < blob.size(); i += 2) {
    const auto ch = static_cast<char16_t>(blob[i] | (blob[i + 1] << 8));
    if (ch == 0) break;
    wide.push_back(ch);
  }
  return util::from_utf16(wide);
}

// Prefixes kAppIdVolume, turns '/' into '\\', lowercases the whole text and stores it as
// little-endian UTF-16 with a two-byte zero terminator. For /opt/App the text is the prefix
// followed by \opt\app, and app_id_text of the result gives that text back.
std::vector<uint8_t> app_id_of_canonical_path(const std::filesystem::path& canonical) {
  std::string text = std::string(kAppIdVolume) + canonical.generic_string();
  for (char& ch : text)
    if (ch == '/') ch = '\\';
  std::vector<uint8_t> blob;
  for (char16_t ch : util::to_utf16(util::to_lower(text))) {
    blob.push_back(static_cast<uint8_t>(ch & 0xFF));
    blob.push_back(static_cast<uint8_t>(ch >> 8));
  }
  blob.push_back(0);
  blob.push_back(0);
  return blob;
}

// The destructor's order matters: settle and publish run while the mutex is held, so they see the
// finished call, and listeners are notified only after unlocking, so a listener can call back into
// the engine without deadlocking.
class SimWfp::CallLock {
 public:
  // The mutex is held from here until the end of the public call, including through any early
  // return.
  explicit CallLock(SimWfp& engine) : engine_(engine), lock_(engine.m_) {}
  ~CallLock() {
    const bool changed = engine_.settle_locked();
    engine_.publish_locked();
    lock_.unlock();
    if (changed) engine_.notify();
  }
  CallLock(const CallLock&) = delete;
  CallLock& operator=(const CallLock&) = delete;

 private:
  SimWfp& engine_;
  std::unique_lock<std::mutex> lock_;
};

// Delete calls use this directly, and add calls use it through check_common; the session that owns
// the open transaction passes.
Status SimWfp::check_session(EngineHandle h) const {
  if (!sessions_.count(h)) return kErrorInvalidHandle;
  // Another session's explicit transaction holds the engine's lock until it ends.
  if (txn_owner_ != 0 && txn_owner_ != h) return FWP_E_TIMEOUT;
  return kSuccess;
}

// Checks run in a fixed order, and the first failure is returned: session, display name,
// persistence from a dynamic session, provider existence, lifetime. For example, a persistent
// sublayer naming a non-persistent provider gets FWP_E_LIFETIME_MISMATCH.
Status SimWfp::check_common(EngineHandle h, const DisplayData& d, bool persistent,
                            const std::optional<Guid>& provider_key) const {
  if (Status s = check_session(h)) return s;
  if (!d.name) return FWP_E_NULL_DISPLAY_NAME;
  if (persistent && sessions_.at(h).dynamic) return FWP_E_DYNAMIC_SESSION_IN_PROGRESS;
  if (provider_key) {
    auto it = providers_.find(*provider_key);
    if (it == providers_.end()) return FWP_E_PROVIDER_NOT_FOUND;
    // A persistent object may not depend on one that goes away earlier.
    if (persistent && !(it->second.object.flags & FWPM_PROVIDER_FLAG_PERSISTENT)) return FWP_E_LIFETIME_MISMATCH;
  }
  return kSuccess;
}

// Failures are one-shot: the entry is erased when used, so only the next call of that name fails.
// It is checked before any validation, even before a null out pointer is caught.
bool SimWfp::injected(const std::string& call, Status* status) {
  auto it = failures_.find(call);
  if (it == failures_.end()) return false;
  *status = it->second;
  failures_.erase(it);
  return true;
}

// Owner 0 means the object outlives every session. Only a non-persistent object added by a dynamic
// session is owned by that session.
uint64_t SimWfp::owner_of(EngineHandle h, bool persistent) const {
  return !persistent && sessions_.at(h).dynamic ? h : 0;
}

// Undo is kept only for the session that owns the open transaction; any other change takes effect
// at once and cannot be rolled back.
void SimWfp::journal(EngineHandle h, std::function<void()> undo) {
  if (txn_owner_ == h) undo_.push_back(std::move(undo));
}

// Gives objects added with a zero key a key of their own: a fixed first byte and the counter
// stored little-endian in bytes 8 to 15. The third key made has bytes[8] == 3.
Guid SimWfp::fresh_key() {
  Guid g;
  uint64_t n = ++key_counter_;
  g.bytes[0] = 0x51;
  for (int i = 0; i < 8; ++i) g.bytes[8 + i] = static_cast<uint8_t>(n >> (8 * i));
  return g;
}

// A session records only whether it is dynamic; handles come from a counter that only counts up.
Status SimWfp::engine_open(uint32_t authn_service, const Session& session, EngineHandle* out) {
  CallLock lock(*this);
  Status st;
  if (injected("engine_open", &st)) return st;
  if (!out) return kNullPointer;
  if (authn_service != RPC_C_AUTHN_WINNT && authn_service != RPC_C_AUTHN_DEFAULT) return kErrorInvalidParameter;
  // Any flag other than the dynamic one is refused.
  if (session.flags & ~FWPM_SESSION_FLAG_DYNAMIC) return FWP_E_INVALID_FLAGS;
  EngineHandle h = next_handle_++;
  sessions_[h] = SessionState{(session.flags & FWPM_SESSION_FLAG_DYNAMIC) != 0};
  *out = h;
  return kSuccess;
}

// The cascade goes one level deep: an object is doomed if the session owns it or if it names a
// doomed provider. Filters are also doomed through a doomed sublayer, callout or context. None of
// this is journaled.
void SimWfp::drop_session_objects(uint64_t session) {
  // The session's objects, and whatever other sessions built on them.
  std::set<Guid> doomed_providers, doomed_sublayers, doomed_callouts, doomed_contexts;
  for (auto& [k, v] : providers_)
    if (v.owner == session) doomed_providers.insert(k);
  auto on_doomed_provider = [&](const std::optional<Guid>& p) { return p && doomed_providers.count(*p); };
  for (auto& [k, v] : sublayers_)
    if (v.owner == session || on_doomed_provider(v.object.provider_key)) doomed_sublayers.insert(k);
  for (auto& [k, v] : callouts_)
    if (v.owner == session || on_doomed_provider(v.object.provider_key)) doomed_callouts.insert(k);
  for (auto& [k, v] : contexts_)
    if (v.owner == session || on_doomed_provider(v.object.provider_key)) doomed_contexts.insert(k);
  // Filters are erased while the scan runs, since no other object refers to a filter.
  for (auto it = filters_.begin(); it != filters_.end();) {
    const Filter& f = it->second.object.filter;
    bool doomed = it->second.owner == session || on_doomed_provider(f.provider_key) ||
                  doomed_sublayers.count(f.sublayer_key) ||
                  ((f.action.type & FWP_ACTION_FLAG_CALLOUT) && doomed_callouts.count(f.action.callout_key)) ||
                  ((f.flags & FWPM_FILTER_FLAG_HAS_PROVIDER_CONTEXT) && doomed_contexts.count(f.provider_context_key));
    it = doomed ? filters_.erase(it) : std::next(it);
  }
  // What filters depended on is erased after them, and providers last.
  for (auto& k : doomed_contexts) contexts_.erase(k);
  for (auto& k : doomed_callouts) callouts_.erase(k);
  for (auto& k : doomed_sublayers) sublayers_.erase(k);
  for (auto& k : doomed_providers) providers_.erase(k);
}

// An open transaction of this session is rolled back first, so the dynamic drop below sees the
// state as it was before the transaction. A non-dynamic session's objects stay.
Status SimWfp::engine_close(EngineHandle h) {
  CallLock lock(*this);
  Status st;
  if (injected("engine_close", &st)) return st;
  auto it = sessions_.find(h);
  if (it == sessions_.end()) return kErrorInvalidHandle;
  if (txn_owner_ == h) {
    for (auto u = undo_.rbegin(); u != undo_.rend(); ++u) (*u)();
    undo_.clear();
    txn_owner_ = 0;
  }
  if (it->second.dynamic) drop_session_objects(h);
  sessions_.erase(it);
  return kSuccess;
}

// There is one transaction for the whole engine: a second begin from the same session gets
// FWP_E_TXN_IN_PROGRESS, and a begin from another session gets FWP_E_TIMEOUT. Flags are checked
// last.
Status SimWfp::transaction_begin(EngineHandle h, uint32_t flags) {
  CallLock lock(*this);
  Status st;
  if (injected("transaction_begin", &st)) return st;
  if (!sessions_.count(h)) return kErrorInvalidHandle;
  if (txn_owner_ == h) return FWP_E_TXN_IN_PROGRESS;
  if (txn_owner_ != 0) return FWP_E_TIMEOUT;
  if (flags & ~kTxnReadOnly) return FWP_E_INVALID_FLAGS;
  txn_owner_ = h;
  undo_.clear();
  return kSuccess;
}

// Dropping the journal keeps the changes. Clearing txn_owner_ lets the CallLock destructor settle
// and publish them all at once.
Status SimWfp::transaction_commit(EngineHandle h) {
  CallLock lock(*this);
  Status st;
  if (injected("transaction_commit", &st)) return st;
  if (!sessions_.count(h)) return kErrorInvalidHandle;
  if (txn_owner_ != h) return FWP_E_NO_TXN_IN_PROGRESS;
  undo_.clear();
  txn_owner_ = 0;
  return kSuccess;
}

// Undo runs newest first, so a provider and then a sublayer on it come undone as the sublayer,
// then the provider.
Status SimWfp::transaction_abort(EngineHandle h) {
  CallLock lock(*this);
  Status st;
  if (injected("transaction_abort", &st)) return st;
  if (!sessions_.count(h)) return kErrorInvalidHandle;
  if (txn_owner_ != h) return FWP_E_NO_TXN_IN_PROGRESS;
  for (auto u = undo_.rbegin(); u != undo_.rend(); ++u) (*u)();
  undo_.clear();
  txn_owner_ = 0;
  return kSuccess;
}

// A zero key gets a fresh key; an explicit key that is already present gets FWP_E_ALREADY_EXISTS.
// The flags are checked only after check_common.
Status SimWfp::provider_add(EngineHandle h, const Provider& p) {
  CallLock lock(*this);
  Status st;
  if (injected("provider_add", &st)) return st;
  const bool persistent = p.flags & FWPM_PROVIDER_FLAG_PERSISTENT;
  if ((st = check_common(h, p.display, persistent, std::nullopt))) return st;
  if (p.flags & ~FWPM_PROVIDER_FLAG_PERSISTENT) return FWP_E_INVALID_FLAGS;
  Provider stored = p;
  if (stored.key.is_zero()) stored.key = fresh_key();
  if (providers_.count(stored.key)) return FWP_E_ALREADY_EXISTS;
  // Providers and sublayers have no numeric id, so 0 is stored in its place.
  providers_[stored.key] = {stored, owner_of(h, persistent), 0};
  journal(h, [this, k = stored.key] { providers_.erase(k); });
  return kSuccess;
}

// Has no failure-injection hook. Refuses while any sublayer, callout, context or filter names this
// provider. Undo puts the saved entry back with its owner.
Status SimWfp::provider_delete_by_key(EngineHandle h, const Guid& key) {
  CallLock lock(*this);
  if (Status s = check_session(h)) return s;
  auto it = providers_.find(key);
  if (it == providers_.end()) return FWP_E_PROVIDER_NOT_FOUND;
  auto uses = [&](const std::optional<Guid>& p) { return p && *p == key; };
  for (auto& [k, v] : sublayers_)
    if (uses(v.object.provider_key)) return FWP_E_IN_USE;
  for (auto& [k, v] : callouts_)
    if (uses(v.object.provider_key)) return FWP_E_IN_USE;
  for (auto& [k, v] : contexts_)
    if (uses(v.object.provider_key)) return FWP_E_IN_USE;
  for (auto& [k, v] : filters_)
    if (uses(v.object.filter.provider_key)) return FWP_E_IN_USE;
  auto saved = it->second;
  providers_.erase(it);
  journal(h, [this, saved] { providers_[saved.object.key] = saved; });
  return kSuccess;
}

// Follows provider_add, but the sublayer may name a provider, which must exist and live at least
// as long.
Status SimWfp::sublayer_add(EngineHandle h, const SubLayer& s) {
  CallLock lock(*this);
  Status st;
  if (injected("sublayer_add", &st)) return st;
  const bool persistent = s.flags & FWPM_SUBLAYER_FLAG_PERSISTENT;
  if ((st = check_common(h, s.display, persistent, s.provider_key))) return st;
  if (s.flags & ~FWPM_SUBLAYER_FLAG_PERSISTENT) return FWP_E_INVALID_FLAGS;
  SubLayer stored = s;
  if (stored.key.is_zero()) stored.key = fresh_key();
  if (sublayers_.count(stored.key)) return FWP_E_ALREADY_EXISTS;
  sublayers_[stored.key] = {stored, owner_of(h, persistent), 0};
  journal(h, [this, k = stored.key] { sublayers_.erase(k); });
  return kSuccess;
}

// Refuses while a filter sits in this sublayer; undo restores the saved entry.
Status SimWfp::sublayer_delete_by_key(EngineHandle h, const Guid& key) {
  CallLock lock(*this);
  if (Status s = check_session(h)) return s;
  auto it = sublayers_.find(key);
  if (it == sublayers_.end()) return FWP_E_SUBLAYER_NOT_FOUND;
  for (auto& [k, v] : filters_)
    if (v.object.filter.sublayer_key == key) return FWP_E_IN_USE;
  auto saved = it->second;
  sublayers_.erase(it);
  journal(h, [this, saved] { sublayers_[saved.object.key] = saved; });
  return kSuccess;
}

// The id is taken from the counter only once every check has passed. The counter is not rewound on
// abort, so an id is never given out twice. The out pointer is optional.
Status SimWfp::callout_add(EngineHandle h, const Callout& c, uint32_t* id) {
  CallLock lock(*this);
  Status st;
  if (injected("callout_add", &st)) return st;
  const bool persistent = c.flags & FWPM_CALLOUT_FLAG_PERSISTENT;
  if ((st = check_common(h, c.display, persistent, c.provider_key))) return st;
  if (c.flags & ~(FWPM_CALLOUT_FLAG_PERSISTENT | FWPM_CALLOUT_FLAG_USES_PROVIDER_CONTEXT)) return FWP_E_INVALID_FLAGS;
  if (!known_layer(c.applicable_layer)) return FWP_E_LAYER_NOT_FOUND;
  Callout stored = c;
  if (stored.key.is_zero()) stored.key = fresh_key();
  if (callouts_.count(stored.key)) return FWP_E_ALREADY_EXISTS;
  uint32_t new_id = next_callout_id_++;
  callouts_[stored.key] = {stored, owner_of(h, persistent), new_id};
  journal(h, [this, k = stored.key] { callouts_.erase(k); });
  if (id) *id = new_id;
  return kSuccess;
}

// Only filters whose action is a callout action count as using a callout.
Status SimWfp::callout_delete_by_key(EngineHandle h, const Guid& key) {
  CallLock lock(*this);
  if (Status s = check_session(h)) return s;
  auto it = callouts_.find(key);
  if (it == callouts_.end()) return FWP_E_CALLOUT_NOT_FOUND;
  for (auto& [k, v] : filters_) {
    const Filter& f = v.object.filter;
    if ((f.action.type & FWP_ACTION_FLAG_CALLOUT) && f.action.callout_key == key) return FWP_E_IN_USE;
  }
  auto saved = it->second;
  callouts_.erase(it);
  journal(h, [this, saved] { callouts_[saved.object.key] = saved; });
  return kSuccess;
}

// Only the General type with data present is accepted; the id follows the same rules as a
// callout's.
Status SimWfp::provider_context_add(EngineHandle h, const ProviderContext& c, uint64_t* id) {
  CallLock lock(*this);
  Status st;
  if (injected("provider_context_add", &st)) return st;
  const bool persistent = c.flags & FWPM_PROVIDER_CONTEXT_FLAG_PERSISTENT;
  if ((st = check_common(h, c.display, persistent, c.provider_key))) return st;
  if (c.flags & ~FWPM_PROVIDER_CONTEXT_FLAG_PERSISTENT) return FWP_E_INVALID_FLAGS;
  if (c.type != ProviderContextType::General) return kErrorInvalidParameter;
  if (!c.data) return kNullPointer;
  ProviderContext stored = c;
  if (stored.key.is_zero()) stored.key = fresh_key();
  if (contexts_.count(stored.key)) return FWP_E_ALREADY_EXISTS;
  uint64_t new_id = next_context_id_++;
  contexts_[stored.key] = {stored, owner_of(h, persistent), new_id};
  journal(h, [this, k = stored.key] { contexts_.erase(k); });
  if (id) *id = new_id;
  return kSuccess;
}

Status SimWfp::provider_context_delete_by_key(EngineHandle h, const Guid& key) {
  CallLock lock(*this);
  if (Status s = check_session(h)) return s;
  auto it = contexts_.find(key);
  if (it == contexts_.end()) return FWP_E_PROVIDER_CONTEXT_NOT_FOUND;
  for (auto& [k, v] : filters_) {
    const Filter& f = v.object.filter;
    if ((f.flags & FWPM_FILTER_FLAG_HAS_PROVIDER_CONTEXT) && f.provider_context_key == key) return FWP_E_IN_USE;
  }
  auto saved = it->second;
  contexts_.erase(it);
  journal(h, [this, saved] { contexts_[saved.object.key] = saved; });
  return kSuccess;
}

// Filters are stored under their numeric id, not their key. An explicit filter_key is checked for
// duplicates by a scan of every filter; a zero key gets a fresh one.
Status SimWfp::filter_add(EngineHandle h, const Filter& f, uint64_t* id) {
  CallLock lock(*this);
  Status st;
  if (injected("filter_add", &st)) return st;
  const bool persistent = f.flags & FWPM_FILTER_FLAG_PERSISTENT;
  if ((st = check_common(h, f.display, persistent, f.provider_key))) return st;
  if (f.flags & ~(FWPM_FILTER_FLAG_PERSISTENT | FWPM_FILTER_FLAG_HAS_PROVIDER_CONTEXT)) return FWP_E_INVALID_FLAGS;
  if (!known_layer(f.layer_key)) return FWP_E_LAYER_NOT_FOUND;
  // A zero sublayer is the universal one, which always exists.
  if (!f.sublayer_key.is_zero() && !sublayers_.count(f.sublayer_key)) return FWP_E_SUBLAYER_NOT_FOUND;
  // Empty and Uint64 weights are taken as they are; a Uint8 weight must be 0 to 15, so 16 gets
  // FWP_E_OUT_OF_BOUNDS.
  switch (f.weight.type) {
    case DataType::Empty: break;
    case DataType::Uint8:
      if (f.weight.number > 15) return FWP_E_OUT_OF_BOUNDS;
      break;
    case DataType::Uint64: break;
    default: return FWP_E_INVALID_WEIGHT;
  }
  StoredFilter stored{f, {}};
  // The only condition accepted is an app-id equality on a byte blob. The blob's bytes are copied
  // into condition_blobs, so the caller's blob need not outlive the call.
  for (const auto& c : f.conditions) {
    if (!(c.field_key == FWPM_CONDITION_ALE_APP_ID)) return FWP_E_CONDITION_NOT_FOUND;
    if (c.value.type != DataType::ByteBlob) return FWP_E_TYPE_MISMATCH;
    if (c.match != MatchType::Equal) return FWP_E_MATCH_TYPE_MISMATCH;
    if (!c.value.blob) return kNullPointer;
    stored.condition_blobs.push_back(c.value.blob->data);
  }
  for (auto& c : stored.filter.conditions) c.value.blob = nullptr;  // the copy above is what stays
  if (!known_action(f.action.type)) return FWP_E_INVALID_ACTION_TYPE;
  // Points into callouts_. It stays valid here because nothing is erased before it is last read.
  const Stored<Callout>* callout = nullptr;
  if (f.action.type & FWP_ACTION_FLAG_CALLOUT) {
    auto it = callouts_.find(f.action.callout_key);
    if (it == callouts_.end()) return FWP_E_CALLOUT_NOT_FOUND;
    if (!(it->second.object.applicable_layer == f.layer_key)) return FWP_E_INCOMPATIBLE_LAYER;
    callout = &it->second;
  }
  if (f.flags & FWPM_FILTER_FLAG_HAS_PROVIDER_CONTEXT) {
    if (!contexts_.count(f.provider_context_key)) return FWP_E_PROVIDER_CONTEXT_NOT_FOUND;
    // A provider context needs a callout action whose callout was added with
    // USES_PROVIDER_CONTEXT.
    if (!callout || !(callout->object.flags & FWPM_CALLOUT_FLAG_USES_PROVIDER_CONTEXT))
      return FWP_E_CONTEXT_INCOMPATIBLE_WITH_CALLOUT;
  }
  if (stored.filter.filter_key.is_zero()) {
    stored.filter.filter_key = fresh_key();
  } else {
    for (auto& [k, v] : filters_)
      if (v.object.filter.filter_key == f.filter_key) return FWP_E_ALREADY_EXISTS;
  }
  uint64_t new_id = next_filter_id_++;
  filters_[new_id] = {std::move(stored), owner_of(h, persistent), new_id};
  journal(h, [this, new_id] { filters_.erase(new_id); });
  if (id) *id = new_id;
  return kSuccess;
}

// Undo puts the filter back under the same id.
Status SimWfp::filter_delete_by_id(EngineHandle h, uint64_t id) {
  CallLock lock(*this);
  if (Status s = check_session(h)) return s;
  auto it = filters_.find(id);
  if (it == filters_.end()) return FWP_E_FILTER_NOT_FOUND;
  auto saved = it->second;
  filters_.erase(it);
  journal(h, [this, saved] { filters_[saved.id] = saved; });
  return kSuccess;
}

// Uses a plain lock, not a CallLock, since no engine object changes. A relative path or a missing
// parent directory gives path-not-found, and anything that is not a regular file gives
// file-not-found. The blob stays listed in live_blobs_ until free_memory.
Status SimWfp::get_app_id_from_file_name(const std::u16string& file_name, ByteBlob** out) {
  std::lock_guard lock(m_);
  Status st;
  if (injected("get_app_id_from_file_name", &st)) return st;
  if (!out) return kNullPointer;
  namespace fs = std::filesystem;
  fs::path path(util::from_utf16(file_name));
  std::error_code ec;
  if (!path.is_absolute() || !fs::exists(path.parent_path(), ec)) return kErrorPathNotFound;
  if (!fs::is_regular_file(path, ec)) return kErrorFileNotFound;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return kErrorFileNotFound;
  auto* blob = new ByteBlob;
  blob->data = app_id_of_canonical_path(canonical);
  live_blobs_.insert(blob);
  ++handed_out_;
  *out = blob;
  return kSuccess;
}

// A null pointer, or a pointer to null, is ignored and not counted. A pointer this engine never
// handed out is counted as a bad free and not deleted; in every other case the caller's pointer is
// set to null.
void SimWfp::free_memory(ByteBlob** p) {
  std::lock_guard lock(m_);
  if (!p || !*p) return;
  auto it = live_blobs_.find(*p);
  if (it == live_blobs_.end()) {
    ++bad_frees_;
  } else {
    live_blobs_.erase(it);
    delete *p;
    ++freed_;
  }
  *p = nullptr;
}

// Copies the values, so callers can keep them after the lock is released.
template <typename M>
static auto values_of(const M& m) {
  std::vector<typename M::mapped_type> out;
  for (auto& [k, v] : m) out.push_back(v);
  return out;
}

std::vector<SimWfp::Stored<Provider>> SimWfp::providers() const {
  std::lock_guard lock(m_);
  return values_of(providers_);
}
std::vector<SimWfp::Stored<SubLayer>> SimWfp::sublayers() const {
  std::lock_guard lock(m_);
  return values_of(sublayers_);
}
std::vector<SimWfp::Stored<Callout>> SimWfp::callouts() const {
  std::lock_guard lock(m_);
  return values_of(callouts_);
}
std::vector<SimWfp::Stored<ProviderContext>> SimWfp::provider_contexts() const {
  std::lock_guard lock(m_);
  return values_of(contexts_);
}
std::vector<SimWfp::Stored<SimWfp::StoredFilter>> SimWfp::filters() const {
  std::lock_guard lock(m_);
  return values_of(filters_);
}
size_t SimWfp::open_sessions() const {
  std::lock_guard lock(m_);
  return sessions_.size();
}
size_t SimWfp::blobs_handed_out() const {
  std::lock_guard lock(m_);
  return handed_out_;
}
size_t SimWfp::blobs_freed() const {
  std::lock_guard lock(m_);
  return freed_;
}
size_t SimWfp::bad_frees() const {
  std::lock_guard lock(m_);
  return bad_frees_;
}
// Setting a failure again for the same call replaces the earlier one.
void SimWfp::fail_next(const std::string& call, Status status) {
  std::lock_guard lock(m_);
  failures_[call] = status;
}

util::json SimWfp::snapshot() const {
  std::lock_guard lock(m_);
  return snapshot_locked();
}

// The caller must hold m_. publish_locked compares the whole result, including the process id,
// with what it last wrote.
util::json SimWfp::snapshot_locked() const {
  using util::json;
  json providers = json::array(), sublayers = json::array(), callouts = json::array(), contexts = json::array(),
       filters = json::array();
  for (const auto& [k, v] : providers_)
    providers.push_back({{"key", guid_text(k)}, {"name", text_of(v.object.display.name)}});
  for (const auto& [k, v] : sublayers_)
    sublayers.push_back({{"key", guid_text(k)}, {"name", text_of(v.object.display.name)}, {"weight", v.object.weight}});
  for (const auto& [k, v] : callouts_)
    callouts.push_back({{"key", guid_text(k)},
                        {"id", v.id},
                        {"name", text_of(v.object.display.name)},
                        {"layer", guid_text(v.object.applicable_layer)}});
  for (const auto& [k, v] : contexts_)
    contexts.push_back({{"key", guid_text(k)}, {"id", v.id}, {"name", text_of(v.object.display.name)}});
  for (const auto& [id, v] : filters_) {
    const Filter& f = v.object.filter;
    json app_ids = json::array();
    for (const auto& blob : v.object.condition_blobs) app_ids.push_back(app_id_text(blob));
    json filter = {{"id", id},
                   {"key", guid_text(f.filter_key)},
                   {"name", text_of(f.display.name)},
                   {"layer", guid_text(f.layer_key)},
                   {"sublayer", guid_text(f.sublayer_key)},
                   {"action", f.action.type},
                   {"appIds", app_ids}};
    if (f.action.type & FWP_ACTION_FLAG_CALLOUT) filter["callout"] = guid_text(f.action.callout_key);
    filters.push_back(std::move(filter));
  }
  return {{"pid", static_cast<int64_t>(::getpid())},
          {"sessions", sessions_.size()},
          {"providers", providers},
          {"sublayers", sublayers},
          {"callouts", callouts},
          {"providerContexts", contexts},
          {"filters", filters}};
}

// Only filters with a callout action appear. A provider context's data is copied in when the
// context exists and has data.
std::vector<SimWfp::CalloutFilter> SimWfp::callout_filters_locked() const {
  std::vector<CalloutFilter> out;
  for (const auto& [id, v] : filters_) {
    const Filter& f = v.object.filter;
    if (!(f.action.type & FWP_ACTION_FLAG_CALLOUT)) continue;
    CalloutFilter c;
    c.filter_id = id;
    c.layer = f.layer_key;
    c.callout_key = f.action.callout_key;
    c.app_ids = v.object.condition_blobs;
    if (f.flags & FWPM_FILTER_FLAG_HAS_PROVIDER_CONTEXT) {
      auto ctx = contexts_.find(f.provider_context_key);
      if (ctx != contexts_.end() && ctx->second.object.data) c.context = *ctx->second.object.data;
    }
    out.push_back(std::move(c));
  }
  return out;
}

// committed_ never changes while a transaction is open; true means it changed, and the CallLock
// then notifies listeners.
bool SimWfp::settle_locked() {
  if (txn_owner_ != 0) return false;
  auto now = callout_filters_locked();
  if (now == committed_) return false;
  committed_ = std::move(now);
  return true;
}

// Excludes any change made inside a transaction that is still open.
std::vector<SimWfp::CalloutFilter> SimWfp::committed_callout_filters() const {
  std::lock_guard lock(m_);
  return committed_;
}

// Listeners are held through shared pointers so notify can copy them and call them without the
// lock; a listener unsubscribed during a notify may still be called once from that copy.
uint64_t SimWfp::subscribe(std::function<void()> listener) {
  std::lock_guard lock(listeners_m_);
  const uint64_t id = next_listener_++;
  listeners_[id] = std::make_shared<std::function<void()>>(std::move(listener));
  return id;
}

void SimWfp::unsubscribe(uint64_t id) {
  std::lock_guard lock(listeners_m_);
  listeners_.erase(id);
}

// An empty function clears the check.
void SimWfp::set_redirect_check(std::function<util::Status(const std::string&)> check) {
  std::lock_guard lock(check_m_);
  check_ = check ? std::make_shared<std::function<util::Status(const std::string&)>>(std::move(check)) : nullptr;
}

// The pointer is copied under check_m_ and the check is called unlocked, so the check may replace
// itself while it runs.
util::Status SimWfp::redirect_check(const std::string& exe_path) const {
  std::shared_ptr<std::function<util::Status(const std::string&)>> check;
  {
    std::lock_guard lock(check_m_);
    check = check_;
  }
  return check ? (*check)(exe_path) : util::Status{};
}

// Runs with m_ already released by the CallLock destructor.
void SimWfp::notify() {
  std::vector<std::shared_ptr<std::function<void()>>> now;
  {
    std::lock_guard lock(listeners_m_);
    for (auto& [id, l] : listeners_) now.push_back(l);
  }
  for (auto& l : now) (*l)();
}

// Writes only when the snapshot differs from the last one written. A failed write leaves
// published_ as it was, so the next call tries again.
void SimWfp::publish_locked() {
  // An open transaction is not the system's state yet; its commit or abort publishes.
  if (!machine_ || txn_owner_ != 0) return;
  util::json now = snapshot_locked();
  if (now == published_) return;
  auto written = machine_->update([&](util::json& state) {
    state["wfp"] = now;
    return util::Status{};
  });
  if (written.ok()) published_ = std::move(now);
}

// Resetting published_ forces a full write into the new machine state.
void SimWfp::publish_to(std::shared_ptr<MachineState> machine) {
  std::lock_guard lock(m_);
  machine_ = std::move(machine);
  published_ = nullptr;
  publish_locked();
}

}  // namespace pelnira::platform::sim

namespace pelnira::platform {

// Published once, during the static initialisation on first use.
sim::SimWfp& sim::system_wfp() {
  // Never destroyed: the callout driver's stand-in, itself a static, may still follow it at exit.
  static SimWfp& engine = *new SimWfp;
  static const bool published = (engine.publish_to(default_machine()), true);
  (void)published;
  return engine;
}

wfp::Api& wfp::api() { return sim::system_wfp(); }

util::Status wfp::driver_redirects(Api& api, const std::string& exe_path) {
  // Only the stand-in engine has a driver of ours following it.
  if (auto* engine = dynamic_cast<sim::SimWfp*>(&api)) return engine->redirect_check(exe_path);
  return {};
}

}  // namespace pelnira::platform

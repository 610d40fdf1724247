#pragma once
// In-process filtering platform: keeps the objects the program adds, checks their references
// and flags the way the platform does, answers with its status codes, runs one explicit
// transaction at a time, and deletes a dynamic session's objects when the session closes.
// Nothing filters packets here: a callout driver's stand-in reads the committed filters that
// hand their layer to a callout and acts on them (platform/sim/net/callout_driver.hpp).
//
// The system's engine is shared by every process, so an engine that publishes writes its
// committed objects to the machine state's "wfp" section after every change: another process
// (a test, a diagnostic) sees there what it would list on the system.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wfp.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace pelnira::platform::sim {

class MachineState;

// The device path of the one volume here, which every application id's text begins with.
inline constexpr std::string_view kAppIdVolume = "\\device\\harddiskvolume1";
// The application id of a file, from its canonical path: the device path in lower case, as
// wide text with its terminator. Its text form is what `app_id_text` gives back.
std::vector<uint8_t> app_id_of_canonical_path(const std::filesystem::path& canonical);
std::string app_id_text(const std::vector<uint8_t>& blob);

class SimWfp final : public wfp::Api {
 public:
  template <typename T>
  struct Stored {
    T object;
    uint64_t owner = 0;  // the dynamic session that added it; 0 when it outlives sessions
    uint64_t id = 0;     // callout and filter ids, provider-context ids
  };

  SimWfp() = default;

  wfp::Status engine_open(uint32_t authn_service, const wfp::Session& session, wfp::EngineHandle* out) override;
  wfp::Status engine_close(wfp::EngineHandle h) override;
  wfp::Status transaction_begin(wfp::EngineHandle h, uint32_t flags) override;
  wfp::Status transaction_commit(wfp::EngineHandle h) override;
  wfp::Status transaction_abort(wfp::EngineHandle h) override;
  wfp::Status provider_add(wfp::EngineHandle h, const wfp::Provider& p) override;
  wfp::Status provider_delete_by_key(wfp::EngineHandle h, const wfp::Guid& key) override;
  wfp::Status sublayer_add(wfp::EngineHandle h, const wfp::SubLayer& s) override;
  wfp::Status sublayer_delete_by_key(wfp::EngineHandle h, const wfp::Guid& key) override;
  wfp::Status callout_add(wfp::EngineHandle h, const wfp::Callout& c, uint32_t* id) override;
  wfp::Status callout_delete_by_key(wfp::EngineHandle h, const wfp::Guid& key) override;
  wfp::Status provider_context_add(wfp::EngineHandle h, const wfp::ProviderContext& c, uint64_t* id) override;
  wfp::Status provider_context_delete_by_key(wfp::EngineHandle h, const wfp::Guid& key) override;
  wfp::Status filter_add(wfp::EngineHandle h, const wfp::Filter& f, uint64_t* id) override;
  wfp::Status filter_delete_by_id(wfp::EngineHandle h, uint64_t id) override;
  wfp::Status get_app_id_from_file_name(const std::u16string& file_name, wfp::ByteBlob** out) override;
  void free_memory(wfp::ByteBlob** p) override;

  // Inspection, for tests and diagnostics. Filters keep their condition blobs as copies.
  struct StoredFilter {
    wfp::Filter filter;
    std::vector<std::vector<uint8_t>> condition_blobs;
  };
  std::vector<Stored<wfp::Provider>> providers() const;
  std::vector<Stored<wfp::SubLayer>> sublayers() const;
  std::vector<Stored<wfp::Callout>> callouts() const;
  std::vector<Stored<wfp::ProviderContext>> provider_contexts() const;
  std::vector<Stored<StoredFilter>> filters() const;
  size_t open_sessions() const;
  // Application-id blobs handed out and freed; a free of a pointer not handed out (or freed
  // already) is counted apart instead of corrupting memory.
  size_t blobs_handed_out() const;
  size_t blobs_freed() const;
  size_t bad_frees() const;
  // Test hook: the next call of the named kind ("engine_close", "transaction_commit", ...)
  // answers this status instead of doing its work.
  void fail_next(const std::string& call, wfp::Status status);

  // What a callout driver sees of one committed filter whose action is a callout.
  struct CalloutFilter {
    uint64_t filter_id = 0;
    wfp::Guid layer;
    wfp::Guid callout_key;
    std::vector<std::vector<uint8_t>> app_ids;  // the blobs of its application-id conditions
    std::optional<std::vector<uint8_t>> context;  // its provider context's data, when it names one
    bool operator==(const CalloutFilter&) const = default;
  };
  // As of the last change outside a transaction: what an open transaction adds is not there yet.
  std::vector<CalloutFilter> committed_callout_filters() const;
  // `listener` runs after every call that changed those filters, outside the engine's lock and
  // on the caller's thread, so a change has been acted on when the call returns.
  uint64_t subscribe(std::function<void()> listener);
  void unsubscribe(uint64_t id);
  // The callout driver that follows these filters answers here, while it is loaded, whether it
  // acts on an executable's processes (wfp::driver_redirects); with none set, nothing is claimed
  // and the answer is yes. An empty function takes the check away.
  void set_redirect_check(std::function<util::Status(const std::string& exe_path)> check);
  util::Status redirect_check(const std::string& exe_path) const;

  // From now on, the committed objects go to `machine`'s "wfp" section whenever they change
  // (written at once, replacing what an earlier process left there).
  void publish_to(std::shared_ptr<MachineState> machine);
  // The section as published: {"pid", "sessions", "providers", "sublayers", "callouts",
  // "providerContexts", "filters"}; a filter lists its layer, sublayer, callout and the
  // application ids of its conditions as text.
  util::json snapshot() const;

 private:
  // The engine's lock for one call; publishes the committed state on the way out.
  class CallLock;
  util::json snapshot_locked() const;
  std::vector<CalloutFilter> callout_filters_locked() const;
  // At the end of every call: outside a transaction, what is there now is the committed state.
  // True when its callout filters changed.
  bool settle_locked();
  void publish_locked();
  void notify();

  struct SessionState {
    bool dynamic = false;
  };

  wfp::Status check_session(wfp::EngineHandle h) const;
  wfp::Status check_common(wfp::EngineHandle h, const wfp::DisplayData& d, bool persistent,
                           const std::optional<wfp::Guid>& provider_key) const;
  bool injected(const std::string& call, wfp::Status* status);
  uint64_t owner_of(wfp::EngineHandle h, bool persistent) const;
  void journal(wfp::EngineHandle h, std::function<void()> undo);
  wfp::Guid fresh_key();
  void drop_session_objects(uint64_t session);

  mutable std::mutex m_;
  std::map<uint64_t, SessionState> sessions_;
  uint64_t next_handle_ = 1;
  uint64_t txn_owner_ = 0;
  std::vector<std::function<void()>> undo_;
  std::map<wfp::Guid, Stored<wfp::Provider>> providers_;
  std::map<wfp::Guid, Stored<wfp::SubLayer>> sublayers_;
  std::map<wfp::Guid, Stored<wfp::Callout>> callouts_;
  std::map<wfp::Guid, Stored<wfp::ProviderContext>> contexts_;
  std::map<uint64_t, Stored<StoredFilter>> filters_;
  uint32_t next_callout_id_ = 300;
  uint64_t next_context_id_ = 1;
  uint64_t next_filter_id_ = 70000;
  uint64_t key_counter_ = 0;
  std::set<wfp::ByteBlob*> live_blobs_;
  size_t handed_out_ = 0;
  size_t freed_ = 0;
  size_t bad_frees_ = 0;
  std::map<std::string, wfp::Status> failures_;
  std::shared_ptr<MachineState> machine_;
  util::json published_;
  std::vector<CalloutFilter> committed_;
  std::mutex listeners_m_;
  std::map<uint64_t, std::shared_ptr<std::function<void()>>> listeners_;
  uint64_t next_listener_ = 1;
  mutable std::mutex check_m_;
  std::shared_ptr<std::function<util::Status(const std::string&)>> check_;
};

// The machine's engine, the one `wfp::api()` answers with.
SimWfp& system_wfp();

}  // namespace pelnira::platform::sim

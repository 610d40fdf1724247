#pragma once
// The Windows Filtering Platform management interface, as the program uses it: sessions,
// transactions, providers, sublayers, callouts, provider contexts and filters. Calls answer
// with the platform's status codes (0 is success). Structures carry what the program sets;
// an absent optional is a null pointer in the platform's own structures.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace pelnira::platform::wfp {

using Status = uint32_t;

// A GUID as its 16 bytes in memory order (first three groups little-endian).
struct Guid {
  std::array<uint8_t, 16> bytes{};
  bool operator==(const Guid&) const = default;
  bool operator<(const Guid& o) const { return bytes < o.bytes; }
  bool is_zero() const;
};
// From the text form "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (braces allowed); zero when malformed.
Guid guid_from_text(std::string_view text);
// The text form, lower case, without braces.
std::string guid_text(const Guid& g);

// Status codes.
inline constexpr Status kSuccess = 0;
inline constexpr Status kErrorFileNotFound = 2;
inline constexpr Status kErrorPathNotFound = 3;
inline constexpr Status kErrorInvalidHandle = 6;
inline constexpr Status kErrorInvalidParameter = 87;
inline constexpr Status FWP_E_CALLOUT_NOT_FOUND = 0x80320001;
inline constexpr Status FWP_E_CONDITION_NOT_FOUND = 0x80320002;
inline constexpr Status FWP_E_FILTER_NOT_FOUND = 0x80320003;
inline constexpr Status FWP_E_LAYER_NOT_FOUND = 0x80320004;
inline constexpr Status FWP_E_PROVIDER_NOT_FOUND = 0x80320005;
inline constexpr Status FWP_E_PROVIDER_CONTEXT_NOT_FOUND = 0x80320006;
inline constexpr Status FWP_E_SUBLAYER_NOT_FOUND = 0x80320007;
inline constexpr Status FWP_E_NOT_FOUND = 0x80320008;
inline constexpr Status FWP_E_ALREADY_EXISTS = 0x80320009;
inline constexpr Status FWP_E_IN_USE = 0x8032000A;
inline constexpr Status FWP_E_DYNAMIC_SESSION_IN_PROGRESS = 0x8032000B;
inline constexpr Status FWP_E_NO_TXN_IN_PROGRESS = 0x8032000D;
inline constexpr Status FWP_E_TXN_IN_PROGRESS = 0x8032000E;
inline constexpr Status FWP_E_TIMEOUT = 0x80320012;
inline constexpr Status FWP_E_INCOMPATIBLE_LAYER = 0x80320014;
inline constexpr Status FWP_E_LIFETIME_MISMATCH = 0x80320016;
inline constexpr Status FWP_E_INVALID_FLAGS = 0x8032001E;
inline constexpr Status FWP_E_NULL_DISPLAY_NAME = 0x80320023;
inline constexpr Status FWP_E_INVALID_ACTION_TYPE = 0x80320024;
inline constexpr Status FWP_E_INVALID_WEIGHT = 0x80320025;
inline constexpr Status FWP_E_MATCH_TYPE_MISMATCH = 0x80320026;
inline constexpr Status FWP_E_TYPE_MISMATCH = 0x80320027;
inline constexpr Status FWP_E_OUT_OF_BOUNDS = 0x80320028;
inline constexpr Status FWP_E_CONTEXT_INCOMPATIBLE_WITH_CALLOUT = 0x8032002F;

// Flags and enumerations.
inline constexpr uint32_t RPC_C_AUTHN_WINNT = 10;
inline constexpr uint32_t RPC_C_AUTHN_DEFAULT = 0xFFFFFFFF;
inline constexpr uint32_t FWPM_SESSION_FLAG_DYNAMIC = 0x00000001;
inline constexpr uint32_t FWPM_PROVIDER_FLAG_PERSISTENT = 0x00000001;
inline constexpr uint32_t FWPM_SUBLAYER_FLAG_PERSISTENT = 0x00000001;
inline constexpr uint32_t FWPM_PROVIDER_CONTEXT_FLAG_PERSISTENT = 0x00000001;
inline constexpr uint32_t FWPM_CALLOUT_FLAG_PERSISTENT = 0x00010000;
inline constexpr uint32_t FWPM_CALLOUT_FLAG_USES_PROVIDER_CONTEXT = 0x00020000;
inline constexpr uint32_t FWPM_FILTER_FLAG_PERSISTENT = 0x00000001;
inline constexpr uint32_t FWPM_FILTER_FLAG_HAS_PROVIDER_CONTEXT = 0x00000004;
inline constexpr uint32_t FWP_ACTION_FLAG_TERMINATING = 0x00001000;
inline constexpr uint32_t FWP_ACTION_FLAG_NON_TERMINATING = 0x00002000;
inline constexpr uint32_t FWP_ACTION_FLAG_CALLOUT = 0x00004000;
inline constexpr uint32_t FWP_ACTION_BLOCK = 0x00000001 | FWP_ACTION_FLAG_TERMINATING;
inline constexpr uint32_t FWP_ACTION_PERMIT = 0x00000002 | FWP_ACTION_FLAG_TERMINATING;
inline constexpr uint32_t FWP_ACTION_CALLOUT_TERMINATING =
    0x00000003 | FWP_ACTION_FLAG_CALLOUT | FWP_ACTION_FLAG_TERMINATING;
inline constexpr uint32_t FWP_ACTION_CALLOUT_INSPECTION =
    0x00000004 | FWP_ACTION_FLAG_CALLOUT | FWP_ACTION_FLAG_NON_TERMINATING;
inline constexpr uint32_t FWP_ACTION_CALLOUT_UNKNOWN = 0x00000005 | FWP_ACTION_FLAG_CALLOUT;

enum class MatchType : uint32_t { Equal = 0 };  // FWP_MATCH_EQUAL
enum class ProviderContextType : uint32_t { General = 8 };  // FWPM_GENERAL_CONTEXT
enum class DataType : uint32_t { Empty = 0, Uint8 = 1, Uint64 = 4, ByteBlob = 12 };

// Layers and condition fields the program uses.
extern const Guid FWPM_LAYER_ALE_CONNECT_REDIRECT_V4;
extern const Guid FWPM_LAYER_ALE_CONNECT_REDIRECT_V6;
extern const Guid FWPM_LAYER_ALE_BIND_REDIRECT_V4;
extern const Guid FWPM_LAYER_ALE_BIND_REDIRECT_V6;
extern const Guid FWPM_CONDITION_ALE_APP_ID;

// A blob the platform hands out (application ids); released with `free_memory`.
struct ByteBlob {
  std::vector<uint8_t> data;
};

struct Value {
  DataType type = DataType::Empty;
  uint64_t number = 0;               // Uint8, Uint64
  const ByteBlob* blob = nullptr;    // ByteBlob: borrowed, copied by the platform on add
};

struct DisplayData {
  std::optional<std::u16string> name;
  std::optional<std::u16string> description;
};

struct Session {
  uint32_t flags = 0;
  uint32_t txn_wait_timeout_ms = 0;
};

struct Provider {
  Guid key;
  DisplayData display;
  uint32_t flags = 0;
  std::optional<std::vector<uint8_t>> provider_data;
  std::optional<std::u16string> service_name;
};

struct SubLayer {
  Guid key;
  DisplayData display;
  uint32_t flags = 0;
  std::optional<Guid> provider_key;
  std::optional<std::vector<uint8_t>> provider_data;
  uint16_t weight = 0;
};

struct Callout {
  Guid key;
  DisplayData display;
  uint32_t flags = 0;
  std::optional<Guid> provider_key;
  std::optional<std::vector<uint8_t>> provider_data;
  Guid applicable_layer;
};

struct ProviderContext {
  Guid key;
  DisplayData display;
  uint32_t flags = 0;
  std::optional<Guid> provider_key;
  std::optional<std::vector<uint8_t>> provider_data;
  ProviderContextType type = ProviderContextType::General;
  std::optional<std::vector<uint8_t>> data;  // the general context's blob
};

struct FilterCondition {
  Guid field_key;
  MatchType match = MatchType::Equal;
  Value value;
};

struct Action {
  uint32_t type = FWP_ACTION_PERMIT;
  Guid callout_key;  // for callout actions
};

struct Filter {
  Guid filter_key;  // zero: the platform assigns one
  DisplayData display;
  uint32_t flags = 0;
  std::optional<Guid> provider_key;
  std::optional<std::vector<uint8_t>> provider_data;
  Guid layer_key;
  Guid sublayer_key;
  Value weight;
  std::vector<FilterCondition> conditions;
  Action action;
  Guid provider_context_key;  // with FWPM_FILTER_FLAG_HAS_PROVIDER_CONTEXT
};

using EngineHandle = uint64_t;  // 0 is no handle

// One call per platform function; the security descriptor argument is always none here.
class Api {
 public:
  virtual ~Api() = default;
  virtual Status engine_open(uint32_t authn_service, const Session& session, EngineHandle* out) = 0;
  virtual Status engine_close(EngineHandle h) = 0;
  virtual Status transaction_begin(EngineHandle h, uint32_t flags) = 0;
  virtual Status transaction_commit(EngineHandle h) = 0;
  virtual Status transaction_abort(EngineHandle h) = 0;
  virtual Status provider_add(EngineHandle h, const Provider& p) = 0;
  virtual Status provider_delete_by_key(EngineHandle h, const Guid& key) = 0;
  virtual Status sublayer_add(EngineHandle h, const SubLayer& s) = 0;
  virtual Status sublayer_delete_by_key(EngineHandle h, const Guid& key) = 0;
  virtual Status callout_add(EngineHandle h, const Callout& c, uint32_t* id) = 0;
  virtual Status callout_delete_by_key(EngineHandle h, const Guid& key) = 0;
  virtual Status provider_context_add(EngineHandle h, const ProviderContext& c, uint64_t* id) = 0;
  virtual Status provider_context_delete_by_key(EngineHandle h, const Guid& key) = 0;
  virtual Status filter_add(EngineHandle h, const Filter& f, uint64_t* id) = 0;
  virtual Status filter_delete_by_id(EngineHandle h, uint64_t id) = 0;
  // The application id of an executable (FwpmGetAppIdFromFileName0): a blob to free.
  virtual Status get_app_id_from_file_name(const std::u16string& file_name, ByteBlob** out) = 0;
  // Frees a blob handed out above and clears the pointer (FwpmFreeMemory0).
  virtual void free_memory(ByteBlob** p) = 0;
};

// The machine's filtering platform (on Linux the in-process stand-in).
Api& api();

// Whether the callout driver acts on the processes of the executable at `exe_path`, once `api`
// has committed filters that name it: else a text that says it does not. A driver that matches
// application ids itself always does.
util::Status driver_redirects(Api& api, const std::string& exe_path);

}  // namespace pelnira::platform::wfp

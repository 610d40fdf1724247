/*
 * Simulates the Windows registry inside the JSON machine state: each hive is an object under
 * state["registry"], each key an object whose sub-keys sit in "keys" and whose values sit in
 * "values", and every name is matched without regard to case. HKEY_CLASSES_ROOT has no section of
 * its own; it maps to Software\Classes under the current user first and the local machine second.
 * Reads merge both places, while writes go to whichever place holds the key when the write runs. A
 * "deny_write" flag on any key from the hive root down refuses writes below it. SimKey keeps only
 * a hive and a path, and every call reads or updates the machine state afresh.
 */
#include "platform/sim/registry.hpp"

#include <sodium.h>

#include <algorithm>

#include <fmt/format.h>

#include "util/unicode.hpp"

namespace pelnira::platform::sim {

namespace reg {
namespace {

struct Location {
  RegistryHive hive;  // LocalMachine or CurrentUser
  std::vector<std::string> path;
};

// Every hive but LocalMachine is stored under the current user's section name.
const char* hive_name(RegistryHive h) {
  return h == RegistryHive::LocalMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
}

// For example {"txtfile"} becomes {"Software","Classes","txtfile"}.
std::vector<std::string> classes_path(const std::vector<std::string>& path) {
  std::vector<std::string> out{"Software", "Classes"};
  out.insert(out.end(), path.begin(), path.end());
  return out;
}

// Where a key of a hive is stored; HKEY_CLASSES_ROOT reads the per-user classes first.
std::vector<Location> locations(RegistryHive hive, const std::vector<std::string>& path) {
  // The order matters: find_key and resolve take the first match, so the per-user copy shadows the
  // machine's, and ensure_key's front() puts a new class key under the current user.
  if (hive == RegistryHive::ClassesRoot)
    return {{RegistryHive::CurrentUser, classes_path(path)}, {RegistryHive::LocalMachine, classes_path(path)}};
  return {{hive, path}};
}

// The member of `obj` whose name equals `name` without regard to case.
util::json* member(util::json& obj, std::string_view name) {
  // A non-object, such as a malformed "keys" or "values", yields null, so callers treat it as
  // missing rather than failing.
  if (!obj.is_object()) return nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (util::iequals(it.key(), name)) return &it.value();
  return nullptr;
}

// With create false a missing "registry" or hive section reads as absent; with create true it is
// added. A non-object state or registry section gives null either way.
util::json* hive_root(util::json& state, RegistryHive hive, bool create) {
  if (!state.is_object()) return nullptr;
  if (!state.contains("registry")) {
    if (!create) return nullptr;
    state["registry"] = util::json::object();
  }
  util::json& regs = state["registry"];
  if (!regs.is_object()) return nullptr;
  const char* name = hive_name(hive);
  if (!regs.contains(name)) {
    if (!create) return nullptr;
    regs[name] = util::json::object();
  }
  return &regs[name];
}

bool denies_write(const util::json& node) {
  auto it = node.find("deny_write");
  // Only a JSON true counts; a string "true" or the number 1 does not refuse writes.
  return it != node.end() && it->is_boolean() && it->get<bool>();
}

// Whether any key from the hive down to `path` refuses writes.
bool write_denied(util::json& state, const Location& loc) {
  // The walk stops at the first missing key and reports no refusal, so a path not yet created is
  // refused only when one of its existing ancestors is.
  util::json* node = hive_root(state, loc.hive, false);
  if (!node) return false;
  if (denies_write(*node)) return true;
  for (auto& part : loc.path) {
    util::json* keys = member(*node, "keys");
    node = keys ? member(*keys, part) : nullptr;
    if (!node) return false;
    if (denies_write(*node)) return true;
  }
  return false;
}

// Creates nothing; an empty path returns the hive root itself, which may be null.
util::json* find_at(util::json& state, const Location& loc) {
  util::json* node = hive_root(state, loc.hive, false);
  for (auto& part : loc.path) {
    if (!node) return nullptr;
    util::json* keys = member(*node, "keys");
    node = keys ? member(*keys, part) : nullptr;
  }
  return node;
}

// The refusal check runs before anything is created, so a refused path leaves the state unchanged.
// An existing key reached through a differently cased part is reused, and new keys take the
// spelling given.
util::Result<util::json*> ensure_at(util::json& state, const Location& loc) {
  if (write_denied(state, loc)) return util::err(std::string(kRegistryAccessDenied));
  util::json* node = hive_root(state, loc.hive, true);
  if (!node) return util::err("machine state has no registry section");
  for (auto& part : loc.path) {
    if (!node->contains("keys")) (*node)["keys"] = util::json::object();
    util::json& keys = (*node)["keys"];
    util::json* next = member(keys, part);
    if (!next) {
      keys[part] = util::json::object();
      next = &keys[part];
    }
    node = next;
  }
  return node;
}

}  // namespace

bool write_denied_at(util::json& state, RegistryHive hive, const std::vector<std::string>& path) {
  return write_denied(state, Location{hive, path});
}

// Empty parts are dropped: "A\\\\B\\" gives {"A","B"}, and "" gives an empty vector, which is the
// hive root. The loop runs while start is at most the size, so the last part is taken even without
// a trailing backslash.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('\\', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) out.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

util::json* find_key(util::json& state, RegistryHive hive, const std::vector<std::string>& path) {
  for (auto& loc : locations(hive, path))
    if (auto* k = find_at(state, loc)) return k;
  return nullptr;
}

// Only the first location is used, which for ClassesRoot is the current user's classes.
util::Result<util::json*> ensure_key(util::json& state, RegistryHive hive, const std::vector<std::string>& path) {
  return ensure_at(state, locations(hive, path).front());
}

// A Dword keeps only the low 32 bits of the number. Binary data is stored as lowercase hex, two
// digits per byte: {0x0a, 0xff} becomes "0aff".
util::json to_json(const RegistryValue& v) {
  switch (v.type) {
    case RegistryValueType::String: return {{"type", "REG_SZ"}, {"data", v.text}};
    case RegistryValueType::ExpandString: return {{"type", "REG_EXPAND_SZ"}, {"data", v.text}};
    case RegistryValueType::Dword: return {{"type", "REG_DWORD"}, {"data", static_cast<uint32_t>(v.number)}};
    case RegistryValueType::Qword: return {{"type", "REG_QWORD"}, {"data", v.number}};
    case RegistryValueType::MultiString: return {{"type", "REG_MULTI_SZ"}, {"data", v.strings}};
    case RegistryValueType::Binary: {
      std::string hex;
      for (uint8_t b : v.bytes) hex += fmt::format("{:02x}", b);
      return {{"type", "REG_BINARY"}, {"data", hex}};
    }
  }
  return {};
}

// Reverses to_json, refusing anything of the wrong shape or of an unknown type so a hand-edited
// state cannot yield a half-filled value.
util::Result<RegistryValue> from_json(const util::json& j) {
  auto bad = [] { return util::err("invalid registry value in the machine state"); };
  if (!j.is_object() || !j.contains("type") || !j["type"].is_string() || !j.contains("data")) return bad();
  const std::string type = j["type"];
  const util::json& d = j["data"];
  RegistryValue v;
  if (type == "REG_SZ" || type == "REG_EXPAND_SZ") {
    if (!d.is_string()) return bad();
    v.type = type == "REG_SZ" ? RegistryValueType::String : RegistryValueType::ExpandString;
    v.text = d.get<std::string>();
  } else if (type == "REG_DWORD" || type == "REG_QWORD") {
    // Accepts an unsigned number or a signed integer of at least zero; negative numbers and floats
    // are refused. A Dword above 0xffffffff is refused after the read.
    if (!d.is_number_unsigned() && !(d.is_number_integer() && d.get<int64_t>() >= 0)) return bad();
    v.type = type == "REG_DWORD" ? RegistryValueType::Dword : RegistryValueType::Qword;
    v.number = d.get<uint64_t>();
    if (v.type == RegistryValueType::Dword && v.number > 0xffffffffu) return bad();
  } else if (type == "REG_MULTI_SZ") {
    if (!d.is_array()) return bad();
    v.type = RegistryValueType::MultiString;
    for (auto& s : d) {
      if (!s.is_string()) return bad();
      v.strings.push_back(s.get<std::string>());
    }
  } else if (type == "REG_BINARY") {
    // The hex must have an even length; each two digits make one byte.
    if (!d.is_string() || d.get<std::string>().size() % 2) return bad();
    v.type = RegistryValueType::Binary;
    const std::string hex = d;
    v.bytes.resize(hex.size() / 2);
    size_t n = 0;
    // With no characters to ignore, decoding stops at the first non-hex digit, so n falls short of
    // the expected size and the value is refused.
    if (sodium_hex2bin(v.bytes.data(), v.bytes.size(), hex.data(), hex.size(), nullptr, &n, nullptr) != 0 ||
        n != v.bytes.size())
      return bad();
  } else {
    return bad();
  }
  return v;
}

util::json* find_value(util::json& key, std::string_view name) {
  auto values = key.find("values");
  return values == key.end() ? nullptr : member(*values, name);
}

// Overwriting keeps the stored spelling of an existing name; a new name is stored as given, and a
// "values" that is not an object is replaced by an empty one first.
void set_value(util::json& key, std::string_view name, const RegistryValue& value) {
  if (util::json* existing = find_value(key, name)) {
    *existing = to_json(value);
    return;
  }
  util::json& values = key["values"];
  if (!values.is_object()) values = util::json::object();
  values[std::string(name)] = to_json(value);
}

}  // namespace reg

namespace {

using reg::split_path;

std::vector<std::string> join(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  auto out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// The stored location of a key as it stands now: for HKEY_CLASSES_ROOT the per-user classes
// when the key is there, else the machine's.
std::optional<reg::Location> resolve(util::json& state, RegistryHive hive, const std::vector<std::string>& path) {
  for (auto& loc : reg::locations(hive, path))
    if (reg::find_at(state, loc)) return loc;
  return std::nullopt;
}

// Every stored copy of the key, per-user first; reads merge these.
std::vector<util::json*> all_locations(util::json& state, RegistryHive hive, const std::vector<std::string>& path) {
  std::vector<util::json*> out;
  for (auto& loc : reg::locations(hive, path))
    if (auto* k = reg::find_at(state, loc)) out.push_back(k);
  return out;
}

// Names from several keys, the first spelling kept, without doubles that differ only in case.
void add_names(std::vector<std::string>& out, const util::json& obj) {
  // The check is linear per name: out {"Open"} merged with {"open","Edit"} gives {"Open","Edit"}.
  if (!obj.is_object()) return;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    bool seen = std::any_of(out.begin(), out.end(), [&](const std::string& s) { return util::iequals(s, it.key()); });
    if (!seen) out.push_back(it.key());
  }
}

// Erases only the first name that matches without regard to case.
bool erase_member(util::json& obj, std::string_view name) {
  if (!obj.is_object()) return false;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (util::iequals(it.key(), name)) {
      obj.erase(it);
      return true;
    }
  }
  return false;
}

// Because the handle holds a path and not a node, a key deleted after opening makes later calls
// report not found, and a ClassesRoot handle follows the key if it appears in or leaves the
// per-user classes.
class SimKey final : public RegistryKey {
 public:
  SimKey(std::shared_ptr<MachineState> m, RegistryHive hive, std::vector<std::string> path, RegistryAccess access)
      : m_(std::move(m)), hive_(hive), path_(std::move(path)), access_(access) {}

  // Copies are searched per-user first, so the user's value shadows the machine's; a malformed
  // stored value returns an error instead of falling through to the next copy.
  util::Result<RegistryValue> read_value(std::string_view name) const override {
    auto state = m_->read();
    if (!state.ok()) return state.take_error();
    auto keys = all_locations(*state, hive_, path_);
    if (keys.empty()) return registry_not_found();
    for (auto* k : keys)
      if (auto* v = reg::find_value(*k, name)) return reg::from_json(*v);
    return registry_not_found();
  }

  util::Status write_value(std::string_view name, const RegistryValue& value) override {
    return change_here([&](util::json& key) -> util::Status {
      reg::set_value(key, name, value);
      return {};
    });
  }

  util::Status delete_value(std::string_view name) override {
    return change_here([&](util::json& key) -> util::Status {
      // Deleting a value that is not there is reported as not found.
      if (!key.contains("values") || !erase_member(key["values"], name)) return registry_not_found();
      return {};
    });
  }

  // Names are merged from every copy, then sorted by their upper-case forms, so "b" sorts after
  // "A".
  util::Result<std::vector<std::string>> subkey_names() const override {
    auto out = names_of("keys");
    // The system lists sub-keys in case-insensitive order.
    if (out.ok())
      std::sort(out->begin(), out->end(),
                [](const std::string& a, const std::string& b) { return util::to_upper(a) < util::to_upper(b); });
    return out;
  }

  util::Result<std::vector<std::string>> value_names() const override { return names_of("values"); }

  util::Result<std::unique_ptr<RegistryKey>> create_subkey(std::string_view path) override {
    // The new sub-key goes under the place this key currently resolves to; ensure_key then checks
    // refusal along the whole new path, this key's ancestors included.
    if (access_ != RegistryAccess::ReadWrite) return util::err(std::string(kRegistryAccessDenied));
    auto sub = split_path(path);
    auto s = m_->update([&](util::json& state) -> util::Status {
      auto target = resolve(state, hive_, path_);
      if (!target) return registry_not_found();
      auto k = reg::ensure_key(state, target->hive, join(target->path, sub));
      if (!k.ok()) return k.take_error();
      return {};
    });
    if (!s.ok()) return s.take_error();
    return std::unique_ptr<RegistryKey>(
        new SimKey(m_, hive_, join(path_, sub), RegistryAccess::ReadWrite));
  }

  util::Result<std::unique_ptr<RegistryKey>> open_subkey(std::string_view path, RegistryAccess access) const override {
    // No access check here: open checks that the key exists and, for ReadWrite, that no key on its
    // path refuses writes.
    return open(m_, hive_, join(path_, split_path(path)), access);
  }

  util::Status delete_subkey_tree(std::string_view path) override {
    if (access_ != RegistryAccess::ReadWrite) return util::err(std::string(kRegistryAccessDenied));
    return remove_tree(m_, hive_, join(path_, split_path(path)));
  }

  // A read-only open ignores deny flags; ReadWrite is refused when any key from the hive root to
  // the resolved place denies writes.
  static util::Result<std::unique_ptr<RegistryKey>> open(const std::shared_ptr<MachineState>& m, RegistryHive hive,
                                                         std::vector<std::string> path, RegistryAccess access) {
    auto state = m->read();
    if (!state.ok()) return state.take_error();
    auto where = resolve(*state, hive, path);
    if (!where) return registry_not_found();
    if (access == RegistryAccess::ReadWrite && reg::write_denied_at(*state, where->hive, where->path))
      return util::err(std::string(kRegistryAccessDenied));
    return std::unique_ptr<RegistryKey>(new SimKey(m, hive, std::move(path), access));
  }

  static util::Status remove_tree(const std::shared_ptr<MachineState>& m, RegistryHive hive,
                                  const std::vector<std::string>& path) {
    // An empty path would be the hive root, which cannot be removed.
    if (path.empty()) return util::err(std::string(kRegistryAccessDenied));
    return m->update([&](util::json& state) -> util::Status {
      bool removed = false;
      // For ClassesRoot both the per-user and the machine copy are removed; a refusal on either
      // returns an error from the update.
      for (auto& [h, p] : reg::locations(hive, path)) {
        // The parent is the path without its last part; h is a concrete hive here, so find_key
        // looks in one place only.
        std::vector<std::string> parent(p.begin(), p.end() - 1);
        util::json* pk = reg::find_key(state, h, parent);
        if (!pk || !pk->contains("keys")) continue;
        if (!reg::find_key(state, h, p)) continue;
        if (reg::write_denied_at(state, h, p)) return util::err(std::string(kRegistryAccessDenied));
        // erase_member runs before the ||, so each copy is erased even after an earlier one was.
        removed = erase_member((*pk)["keys"], p.back()) || removed;
      }
      if (!removed) return registry_not_found();
      return {};
    });
  }

 private:
  // The names of one section ("keys" or "values") over every place the key is stored.
  util::Result<std::vector<std::string>> names_of(const char* section) const {
    auto state = m_->read();
    if (!state.ok()) return state.take_error();
    auto keys = all_locations(*state, hive_, path_);
    if (keys.empty()) return registry_not_found();
    std::vector<std::string> out;
    for (auto* k : keys)
      if (k->contains(section)) add_names(out, (*k)[section]);
    return out;
  }

  // Runs `fn` on this key's stored node in one transaction.
  util::Status change_here(const std::function<util::Status(util::json&)>& fn) {
    // Access is checked before opening the transaction; refusal is checked inside it on the
    // resolved place, so the check and the change see the same state. find_at cannot be null here
    // because resolve has just found the key.
    if (access_ != RegistryAccess::ReadWrite) return util::err(std::string(kRegistryAccessDenied));
    return m_->update([&](util::json& state) -> util::Status {
      auto where = resolve(state, hive_, path_);
      if (!where) return registry_not_found();
      if (reg::write_denied_at(state, where->hive, where->path)) return util::err(std::string(kRegistryAccessDenied));
      return fn(*reg::find_at(state, *where));
    });
  }

  std::shared_ptr<MachineState> m_;
  RegistryHive hive_;
  std::vector<std::string> path_;
  RegistryAccess access_;
};

}  // namespace

SimRegistry::SimRegistry(std::shared_ptr<MachineState> machine) : machine_(std::move(machine)) {}

util::Result<std::unique_ptr<RegistryKey>> SimRegistry::open_key(RegistryHive hive, std::string_view path,
                                                                 RegistryAccess access) {
  return SimKey::open(machine_, hive, split_path(path), access);
}

// For ClassesRoot an existing per-user key is reused; otherwise the key goes to the machine's
// classes, unlike ensure_key, which would choose the per-user classes.
util::Result<std::unique_ptr<RegistryKey>> SimRegistry::create_key(RegistryHive hive, std::string_view path) {
  auto parts = split_path(path);
  auto s = machine_->update([&](util::json& state) -> util::Status {
    if (hive == RegistryHive::ClassesRoot) {
      // A new class key goes to the machine's classes unless the user already has it.
      auto where = resolve(state, hive, parts);
      auto target = where ? *where : reg::Location{RegistryHive::LocalMachine, reg::classes_path(parts)};
      auto k = reg::ensure_key(state, target.hive, target.path);
      return k.ok() ? util::Status{} : k.take_error();
    }
    auto k = reg::ensure_key(state, hive, parts);
    return k.ok() ? util::Status{} : k.take_error();
  });
  if (!s.ok()) return s.take_error();
  // Opened afresh as ReadWrite, so the returned handle resolves the key like any other.
  return SimKey::open(machine_, hive, parts, RegistryAccess::ReadWrite);
}

// Shares remove_tree with SimKey, so ClassesRoot deletes remove both stored copies.
util::Status SimRegistry::delete_key_tree(RegistryHive hive, std::string_view path) {
  return SimKey::remove_tree(machine_, hive, split_path(path));
}

}  // namespace pelnira::platform::sim

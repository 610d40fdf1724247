#include "platform/sim/net/windows_tools.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "platform/process_list.hpp"
#include "platform/registry.hpp"
#include "platform/sim/net/callout_driver.hpp"
#include "platform/sim/net/rights/client.hpp"
#include "platform/sim/registry.hpp"
#include "util/unicode.hpp"

namespace pelnira::platform::sim {

namespace {

using util::json;

// Returned from a machine-state change that answered without changing anything, so that
// nothing is written back.
constexpr const char* kUnchanged = "unchanged";

// Every tool reply is built here. Standard error stays empty unless it is given, so most refusals
// print on standard output, and only kernel changes and failed state updates use standard error.
ProcessOutput answer(int code, std::string out, std::string err = {}) {
  ProcessOutput o;
  o.exit_code = code;
  o.stdout_text = std::move(out);
  o.stderr_text = std::move(err);
  return o;
}

// ASCII only: bytes outside A–Z, including UTF-8 sequences, pass through unchanged, so matching of
// commands and keywords ignores case only for ASCII letters.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A value given as "key=value" (the key compared without regard to case); surrounding double
// quotes are dropped as the tool's own parser does.
std::optional<std::string> keyword(const std::string& arg, std::string_view key) {
  // The argument must be longer than the key, with '=' right after it. For example,
  // keyword("NAME=x", "name") gives "x"; "name" alone and "named=x" give nothing; "name=" gives an
  // empty value.
  if (arg.size() <= key.size() || arg[key.size()] != '=' || !util::iequals_ascii(arg.substr(0, key.size()), key))
    return std::nullopt;
  std::string v = arg.substr(key.size() + 1);
  // Quotes are dropped only when both ends carry one, so a lone '"' or a value quoted on one side
  // is kept as given.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return v;
}

// ---- services -------------------------------------------------------------------------------

constexpr int kErrInvalidCommandLine = 1639;
// The exit codes the sc verbs answer with. `sc_failure` prints the same number in its text, so the
// exit code and the printed code agree.
constexpr int kErrServiceExists = 1073;
constexpr int kErrServiceMissing = 1060;
constexpr int kErrAlreadyRunning = 1056;
constexpr int kErrNotStarted = 1062;
constexpr int kErrDisabled = 1058;
constexpr int kErrFileNotFound = 2;
constexpr int kErrAccessDenied = 5;

// For example, sc_failure("StartService", 1056, m) gives "[SC] StartService FAILED 1056:" followed
// by a blank line, m, and another blank line, all with CRLF line ends.
std::string sc_failure(std::string_view what, int code, std::string_view message) {
  return fmt::format("[SC] {} FAILED {}:\r\n\r\n{}\r\n\r\n", what, code, message);
}

const char* kMissingText = "The specified service does not exist as an installed service.";

// The key path below the LocalMachine hive. The service name is used as given; whether lookups
// ignore case is up to `reg::find_key`.
std::vector<std::string> service_key(const std::string& name) {
  return {"SYSTEM", "CurrentControlSet", "Services", name};
}

// String by default; ImagePath is written as ExpandString through the second argument.
RegistryValue text_value(std::string s, RegistryValueType t = RegistryValueType::String) {
  RegistryValue v;
  v.type = t;
  v.text = std::move(s);
  return v;
}

RegistryValue dword_value(uint32_t n) {
  RegistryValue v;
  v.type = RegistryValueType::Dword;
  v.number = n;
  return v;
}

// The service's key when it holds an installed service.
json* find_service(json& state, const std::string& name) {
  json* key = reg::find_key(state, RegistryHive::LocalMachine, service_key(name));
  // A key without a "Type" value does not count as an installed service, so an empty or partial
  // key under Services does not make `create` refuse, and `config`, `query`, `start` and `stop`
  // answer that the service does not exist.
  if (!key || !reg::find_value(*key, "Type")) return nullptr;
  return key;
}

// Runtime records are matched without regard to case, so "Svc" and "svc" share one record. With
// `create` false, nothing is added and the answer is null. Otherwise a missing or non-object
// section is replaced by an empty object, and a new record starts as not running.
json* service_state(json& state, const std::string& name, bool create) {
  if (!state.contains("services") || !state["services"].is_object()) {
    if (!create) return nullptr;
    state["services"] = json::object();
  }
  json& services = state["services"];
  for (auto it = services.begin(); it != services.end(); ++it)
    if (util::iequals(it.key(), name)) return &it.value();
  if (!create) return nullptr;
  services[name] = json{{"running", false}};
  return &services[name];
}

// A missing record, or one without "running", counts as stopped.
bool is_running(json& state, const std::string& name) {
  json* s = service_state(state, name, false);
  return s && s->value("running", false);
}

// The fallback answers both an absent value and one that `reg::from_json` cannot read. The number
// is cut down to 32 bits.
uint32_t number_of(json& key, std::string_view name, uint32_t fallback) {
  json* v = reg::find_value(key, name);
  if (!v) return fallback;
  auto r = reg::from_json(*v);
  return r.ok() ? static_cast<uint32_t>(r->number) : fallback;
}

// Empty for an absent or unreadable value, which `image_file` then turns into no file.
std::string text_of(json& key, std::string_view name) {
  json* v = reg::find_value(key, name);
  if (!v) return {};
  auto r = reg::from_json(*v);
  return r.ok() ? r->text : std::string();
}

// The inverse of `type_code` for the four known codes. Any other type, including a hand-edited
// one, prints UNKNOWN.
std::string type_word(uint32_t type) {
  switch (type) {
    case 1: return "KERNEL_DRIVER";
    case 2: return "FILE_SYSTEM_DRIVER";
    case 0x10: return "WIN32_OWN_PROCESS";
    case 0x20: return "WIN32_SHARE_PROCESS";
    default: return "UNKNOWN";
  }
}

// Labels are left-aligned in 19 columns and the type is printed in hex, so 0x10 shows as "10
// WIN32_OWN_PROCESS". Only `sc_start` passes `with_pid`, which adds a PID of 0 and an empty FLAGS
// line; query and stop leave them out.
std::string status_block(const std::string& name, uint32_t type, bool running, bool with_pid) {
  std::string out = fmt::format("\r\nSERVICE_NAME: {} \r\n", name);
  auto line = [&](std::string_view label, const std::string& value) {
    out += fmt::format("        {:<19}: {}\r\n", label, value);
  };
  line("TYPE", fmt::format("{:x}  {}  ", type, type_word(type)));
  if (running) {
    line("STATE", "4  RUNNING ");
    out += "                                (STOPPABLE, NOT_PAUSABLE, IGNORES_SHUTDOWN)\r\n";
  } else {
    line("STATE", "1  STOPPED ");
    out += "                                (NOT_STOPPABLE, NOT_PAUSABLE, IGNORES_SHUTDOWN)\r\n";
  }
  line("WIN32_EXIT_CODE", "0  (0x0)");
  line("SERVICE_EXIT_CODE", "0  (0x0)");
  line("CHECKPOINT", "0x0");
  line("WAIT_HINT", "0x0");
  if (with_pid) {
    line("PID", "0");
    line("FLAGS", "");
  }
  return out;
}

// The Linux file an image path names: "\??\" prefixes dropped; Windows system paths name none.
std::optional<std::filesystem::path> image_file(std::string path) {
  while (path.rfind("\\??\\", 0) == 0) path = path.substr(4);
  if (path.size() >= 2 && path.front() == '"' && path.back() == '"') path = path.substr(1, path.size() - 2);
  // Only absolute Linux paths count. An empty path also gives nothing, which `sc_start` answers as
  // a missing file.
  if (path.empty() || path[0] != '/') return std::nullopt;
  return std::filesystem::path(path);
}

// The words of sc's type= option, matched without regard to case. An unknown word gives nothing,
// and `write_service` answers it with the usage text.
std::optional<uint32_t> type_code(const std::string& w) {
  std::string v = lower(w);
  if (v == "kernel") return 1;
  if (v == "filesys") return 2;
  if (v == "own") return 0x10;
  if (v == "share") return 0x20;
  return std::nullopt;
}

// The words of sc's start= option. Code 4 is the one `sc_start` refuses as disabled.
std::optional<uint32_t> start_code(const std::string& w) {
  std::string v = lower(w);
  if (v == "boot") return 0;
  if (v == "system") return 1;
  if (v == "auto") return 2;
  if (v == "demand") return 3;
  if (v == "disabled") return 4;
  return std::nullopt;
}

// `command` is echoed as the caller wrote it, not lower-cased, and may be empty when sc got no
// arguments.
std::string usage(std::string_view command) {
  return fmt::format("DESCRIPTION:\r\n        SC is a command line program used for communicating with the\r\n"
                     "        Service Control Manager and services.\r\nUSAGE:\r\n        sc <server> [command] "
                     "[service name] <option1> <option2>...\r\n\r\n[SC] {}: invalid command line.\r\n",
                     command);
}

// One sc.exe call: the command as given (for the usage text), the service and its options, and
// the runner's driver stand-ins.
struct ServiceCall {
  std::string command;
  std::string name;
  std::map<std::string, std::string> options;  // keywords lower-cased, without their "="
  // A reference to the runner's `drivers_`, so a ServiceCall must not outlive its runner; `sc`
  // keeps it on the stack for a single call.
  const KernelDrivers& drivers;

  // Callers pass lower-case keywords without their '=', the form in which `sc` stores them.
  const std::string* option(const std::string& keyword) const {
    auto it = options.find(keyword);
    return it == options.end() ? nullptr : &it->second;
  }
};

// What one verb answered, and whether it changed the machine state (only then is it written).
struct Verdict {
  ProcessOutput output;
  // When false, `run_on_state` turns the verdict into `kUnchanged`, and the update is not written
  // back.
  bool changed = false;
};

// A refusal or a read-only answer: nothing in the machine state is written.
Verdict unchanged(ProcessOutput out) { return {std::move(out), false}; }

// `what` names the failing call, and its text differs by verb: query reports
// "EnumQueryServicesStatus:OpenService", start reports "StartService: OpenService".
Verdict missing_service(std::string_view what) {
  return unchanged(answer(kErrServiceMissing, sc_failure(what, kErrServiceMissing, kMissingText)));
}

// The registry values "create" and "config" write; "create" fills what "config" leaves alone.
Verdict write_service(json& state, const ServiceCall& c, bool create) {
  const std::string* type_word_given = c.option("type");
  const std::string* start_word_given = c.option("start");
  // With no type given, the default is 0x10, and with no start given it is 3. For `config`, these
  // defaults only pass validation and are never written. For example, "sc config svc start=
  // disabled" writes Start 4 and leaves Type alone.
  std::optional<uint32_t> type = type_word_given ? type_code(*type_word_given) : std::optional<uint32_t>(0x10);
  std::optional<uint32_t> start = start_word_given ? start_code(*start_word_given) : std::optional<uint32_t>(3);
  // An unknown type or start word, or a `create` without binpath, gets the usage text before
  // anything in the registry is touched.
  if (!type || !start || (create && !c.option("binpath")))
    return unchanged(answer(kErrInvalidCommandLine, usage(c.command)));
  // The denial is checked before `ensure_key`, so a refused call creates no key. `create` reports
  // the failing call as OpenSCManager and `config` as OpenService.
  if (reg::write_denied_at(state, RegistryHive::LocalMachine, service_key(c.name))) {
    return unchanged(
        answer(kErrAccessDenied, sc_failure(create ? "OpenSCManager" : "OpenService", kErrAccessDenied, "Access is denied.")));
  }
  auto k = reg::ensure_key(state, RegistryHive::LocalMachine, service_key(c.name));
  // A failing `ensure_key` is also answered as access denied and reported as OpenSCManager,
  // whichever verb ran.
  if (!k.ok()) return unchanged(answer(kErrAccessDenied, sc_failure("OpenSCManager", kErrAccessDenied, "Access is denied.")));
  json& node = **k;
  const std::string* display = c.option("displayname");
  // `create` writes all four values: ErrorControl is fixed at 1, and DisplayName falls back to the
  // service name. `config` overwrites only what it was given.
  if (create) {
    reg::set_value(node, "Type", dword_value(*type));
    reg::set_value(node, "Start", dword_value(*start));
    reg::set_value(node, "ErrorControl", dword_value(1));
    reg::set_value(node, "DisplayName", text_value(display ? *display : c.name));
  } else {
    if (type_word_given) reg::set_value(node, "Type", dword_value(*type));
    if (start_word_given) reg::set_value(node, "Start", dword_value(*start));
    if (display) reg::set_value(node, "DisplayName", text_value(*display));
  }
  // Both verbs store binpath as ExpandString, replacing any earlier image path.
  if (auto* bin = c.option("binpath")) reg::set_value(node, "ImagePath", text_value(*bin, RegistryValueType::ExpandString));
  if (auto* group = c.option("group")) reg::set_value(node, "Group", text_value(*group));
  // The whole option text becomes a single entry of the multi-string and is not split into several
  // dependencies.
  if (auto* depend = c.option("depend")) {
    RegistryValue v;
    v.type = RegistryValueType::MultiString;
    v.strings = {*depend};
    reg::set_value(node, "DependOnService", v);
  }
  // Makes sure a runtime record exists. One that is already there, for example a running service
  // being reconfigured, is left as it is.
  service_state(state, c.name, true);
  return {answer(0, create ? "[SC] CreateService SUCCESS\r\n" : "[SC] ChangeServiceConfig SUCCESS\r\n"), true};
}

// An installed service is refused with 1073 before its options are checked, so a duplicate
// `create` with bad options still says the service exists.
Verdict sc_create(json& state, const ServiceCall& c) {
  if (find_service(state, c.name)) {
    return unchanged(answer(kErrServiceExists,
                            sc_failure("CreateService", kErrServiceExists, "The specified service already exists.")));
  }
  return write_service(state, c, true);
}

// `config` needs a service that is already installed; `write_service` then changes only the
// options given.
Verdict sc_config(json& state, const ServiceCall& c) {
  if (!find_service(state, c.name)) return missing_service("OpenService");
  return write_service(state, c, false);
}

// The stand-in in this process for the driver a service's image names, if there is one.
KernelDriver* stand_in_for(json& key, const KernelDrivers& drivers) {
  auto file = image_file(text_of(key, "ImagePath"));
  if (!file) return nullptr;
  for (const auto& [name, driver] : drivers)
    if (util::iequals_ascii(name, file->filename().string())) return driver.get();
  return nullptr;
}

// A stand-in runs while it is loaded here, whatever an earlier run left in the file.
bool service_running(json& state, json& key, const ServiceCall& c) {
  // For any other service, the answer is the "running" flag of its runtime record.
  if (KernelDriver* d = stand_in_for(key, c.drivers)) return d->loaded();
  return is_running(state, c.name);
}

// A read-only verb. The type falls back to 1 only when the stored Type cannot be read, since
// `find_service` already required the value.
Verdict sc_query(json& state, const ServiceCall& c) {
  json* key = find_service(state, c.name);
  if (!key) return missing_service("EnumQueryServicesStatus:OpenService");
  return unchanged(
      answer(0, status_block(c.name, number_of(*key, "Type", 1), service_running(state, *key, c), false)));
}

// Starting needs the image file the service points at, and loads its stand-in when it has one.
Verdict sc_start(json& state, const ServiceCall& c) {
  json* key = find_service(state, c.name);
  if (!key) return missing_service("StartService: OpenService");
  if (service_running(state, *key, c)) {
    return unchanged(answer(kErrAlreadyRunning, sc_failure("StartService", kErrAlreadyRunning,
                                                           "An instance of the service is already running.")));
  }
  // A missing Start value counts as 3, so only an explicit 4 blocks the start.
  if (number_of(*key, "Start", 3) == 4) {
    return unchanged(answer(kErrDisabled, sc_failure("StartService", kErrDisabled,
                                                     "The service cannot be started, either because it is disabled or "
                                                     "because it has no enabled devices associated with it.")));
  }
  auto file = image_file(text_of(*key, "ImagePath"));
  std::error_code ec;
  // The error_code overload keeps an unreadable path from throwing; it is answered like a missing
  // file.
  if (!file || !std::filesystem::is_regular_file(*file, ec)) {
    return unchanged(answer(kErrFileNotFound,
                            sc_failure("StartService", kErrFileNotFound, "The system cannot find the file specified.")));
  }
  json record = json{{"running", true}};
  if (KernelDriver* d = stand_in_for(*key, c.drivers)) {
    if (auto failure = d->load()) {
      return unchanged(answer(failure->code, sc_failure("StartService", failure->code, failure->message)));
    }
    record = d->describe();
    record["running"] = true;
    record["pid"] = static_cast<int64_t>(::getpid());
  }
  *service_state(state, c.name, true) = std::move(record);
  // Only `start` prints the PID and FLAGS lines.
  return {answer(0, status_block(c.name, number_of(*key, "Type", 1), true, true)), true};
}

Verdict sc_stop(json& state, const ServiceCall& c) {
  json* key = find_service(state, c.name);
  if (!key) return missing_service("OpenService");
  if (!service_running(state, *key, c)) {
    return unchanged(
        answer(kErrNotStarted, sc_failure("ControlService", kErrNotStarted, "The service has not been started.")));
  }
  if (KernelDriver* d = stand_in_for(*key, c.drivers)) d->unload();
  *service_state(state, c.name, true) = json{{"running", false}};
  return {answer(0, status_block(c.name, number_of(*key, "Type", 1), false, false)), true};
}

// ---- network --------------------------------------------------------------------------------

std::optional<int> prefix_of(const std::string& mask) {
  in_addr a{};
  if (inet_pton(AF_INET, mask.c_str(), &a) != 1) return std::nullopt;
  uint32_t m = ntohl(a.s_addr);
  int n = 0;
  while (n < 32 && (m & (0x80000000u >> n))) ++n;
  if (n < 32 && (m << n) != 0) return std::nullopt;
  return n;
}

bool is_ipv4(const std::string& s) {
  in_addr a{};
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

// The parsed address is turned into host order for the rights client. Callers check `is_ipv4`
// first, because bad text here would leave an all-zero address.
rights::Ipv4 ipv4_of(const std::string& s) {
  in_addr a{};
  (void)inet_pton(AF_INET, s.c_str(), &a);  // read once is_ipv4 said it is one
  return rights::host_order(a.s_addr);
}

// What the kernel said, as a tool's error output.
std::string change_error(const rights::NetChange& c) { return c.text + "\r\n"; }

// A missing "network" section, or one of the wrong type, is replaced with an empty one, and so are
// its "interfaces" object and "routes" array, so callers can index them straight away.
json& network_section(json& state) {
  if (!state.contains("network") || !state["network"].is_object()) state["network"] = json::object();
  json& n = state["network"];
  if (!n.contains("interfaces") || !n["interfaces"].is_object()) n["interfaces"] = json::object();
  if (!n.contains("routes") || !n["routes"].is_array()) n["routes"] = json::array();
  return n;
}

// Aliases are matched without regard to case. A new entry is keyed by the alias as this call
// spelled it.
json& interface_entry(json& state, const std::string& alias) {
  json& ifs = network_section(state)["interfaces"];
  for (auto it = ifs.begin(); it != ifs.end(); ++it)
    if (util::iequals(it.key(), alias)) return it.value();
  ifs[alias] = json::object();
  return ifs[alias];
}

// Answers for a route that is already there (`netsh add route`) and for an unknown adapter alias.
const char* kObjectExists = "The object already exists.\r\n\r\n";
const char* kElementNotFound = "Element not found.\r\n\r\n";

// A row of `route print`: the addresses as dotted text, the gateway possibly "On-link", and the
// metric as a number.
struct Route {
  std::string destination, mask, gateway, interface_address;
  uint32_t metric = 0;
};

// The argument is placed into s_addr unchanged, so it must already lie in network byte order, as
// the hex fields of /proc/net/route do when read with stoul.
std::string ipv4_text(uint32_t network_order) {
  char buf[INET_ADDRSTRLEN];
  in_addr a{};
  a.s_addr = network_order;
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

// Keeps the first IPv4 address of each interface name and skips interfaces without one. If
// getifaddrs fails, the map is empty.
std::map<std::string, std::string> linux_interface_addresses() {
  std::map<std::string, std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || out.count(i->ifa_name)) continue;
    out[i->ifa_name] = ipv4_text(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
  }
  freeifaddrs(list);
  return out;
}

// The kernel's IPv4 routes of this network namespace.
std::vector<Route> linux_routes() {
  std::vector<Route> out;
  // The calling thread's namespace: /proc/net follows the process's first thread.
  std::ifstream in("/proc/thread-self/net/route");
  if (!in) in.open("/proc/net/route");
  std::string line;
  // Drops the column-title line before the data rows.
  std::getline(in, line);  // header
  auto addrs = linux_interface_addresses();
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string iface, dest, gw, flags, refcnt, use, metric, mask;
    // A line missing any of the eight fields is skipped.
    if (!(ls >> iface >> dest >> gw >> flags >> refcnt >> use >> metric >> mask)) continue;
    if (!(std::stoul(flags, nullptr, 16) & 0x1)) continue;  // not up
    Route r;
    r.destination = ipv4_text(static_cast<uint32_t>(std::stoul(dest, nullptr, 16)));
    r.mask = ipv4_text(static_cast<uint32_t>(std::stoul(mask, nullptr, 16)));
    uint32_t g = static_cast<uint32_t>(std::stoul(gw, nullptr, 16));
    // A zero gateway is a directly connected route and prints as "On-link".
    r.gateway = g ? ipv4_text(g) : "On-link";
    r.interface_address = addrs.count(iface) ? addrs[iface] : "0.0.0.0";
    r.metric = static_cast<uint32_t>(std::stoul(metric));
    out.push_back(r);
  }
  return out;
}

// ---- firewall -------------------------------------------------------------------------------

const char* kNoRules = "\r\nNo rules match the specified criteria.\r\n";
// The answer to a netsh option without '=' and to a missing name, direction or action.
const char* kValueNotValid = "A specified value is not valid.\r\n\r\n";

// As with the network section, a missing or wrongly typed section or rules array is replaced, and
// the caller gets the array to read or change.
json& firewall_rules(json& state) {
  if (!state.contains("firewall") || !state["firewall"].is_object()) state["firewall"] = json::object();
  json& fw = state["firewall"];
  if (!fw.contains("rules") || !fw["rules"].is_array()) fw["rules"] = json::array();
  return fw["rules"];
}

// Rule names compare without regard to case, and several rules may share one name.
bool rule_named(const json& rule, const std::string& name) { return util::iequals(rule.value("name", ""), name); }

// Prints each rule with the name. Only name, direction, protocol and action come from the rule;
// the other fields are fixed text. The action gets a capital first letter, so "block" shows as
// "Block". With no match, the answer is exit 1.
Verdict firewall_show(json& rules, const std::string& name) {
  std::string out;
  for (const auto& r : rules) {
    if (!rule_named(r, name)) continue;
    auto field = [&](std::string_view label, const std::string& v) {
      out += fmt::format("{:<38}{}\r\n", std::string(label) + ":", v);
    };
    out += "\r\n";
    field("Rule Name", r.value("name", ""));
    out += "----------------------------------------------------------------------\r\n";
    field("Enabled", "Yes");
    field("Direction", r.value("dir", "in") == "out" ? "Out" : "In");
    field("Profiles", "Domain,Private,Public");
    field("Grouping", "");
    field("LocalIP", "Any");
    field("RemoteIP", "Any");
    field("Protocol", r.value("protocol", "any"));
    field("Edge traversal", "No");
    std::string action = r.value("action", "allow");
    if (!action.empty()) action[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(action[0])));
    field("Action", action);
  }
  return unchanged(out.empty() ? answer(1, kNoRules) : answer(0, out + "Ok.\r\n\r\n"));
}

// Removes every rule with the name. For example, two rules named "x" answer "Deleted 2 rule(s)."
// With none, the state stays as it was.
Verdict firewall_delete(json& rules, const std::string& name) {
  json kept = json::array();
  for (const auto& r : rules)
    if (!rule_named(r, name)) kept.push_back(r);
  const size_t removed = rules.size() - kept.size();
  if (removed == 0) return unchanged(answer(1, kNoRules));
  rules = std::move(kept);
  return {answer(0, fmt::format("\r\nDeleted {} rule(s).\r\nOk.\r\n\r\n", removed)), true};
}

// Options missing from the call come back empty, so dir and action are required by the check
// below. The name is not checked for duplicates: a second add makes a second rule.
Verdict firewall_add(json& rules, const std::string& name, const std::map<std::string, std::string>& opts) {
  auto opt = [&](const char* key) {
    auto it = opts.find(key);
    return it == opts.end() ? std::string() : it->second;
  };
  const std::string dir = lower(opt("dir")), action = lower(opt("action"));
  if ((dir != "in" && dir != "out") || (action != "allow" && action != "block" && action != "bypass"))
    return unchanged(answer(1, kValueNotValid));
  // Protocol defaults to "any"; options other than name, dir, action and protocol are not stored.
  rules.push_back(json{{"name", name}, {"dir", dir}, {"action", action},
                       {"protocol", opts.count("protocol") ? opts.at("protocol") : "any"}});
  return {answer(0, "Ok.\r\n\r\n"), true};
}

// Runs one verb on the machine state, written back only when the verb changed it.
template <typename Verb>
ProcessOutput run_on_state(MachineState& machine, Verb verb) {
  // The default answer holds only if `update` never runs the verb.
  ProcessOutput result = answer(1, "");
  auto st = machine.update([&](json& state) -> util::Status {
    Verdict v = verb(state);
    result = std::move(v.output);
    // `kUnchanged` makes `update` skip the write; the verb's own output is still returned.
    return v.changed ? util::Status{} : util::err(kUnchanged);
  });
  // Only a real failure of the machine state becomes exit 1 with its text on standard error.
  if (!st.ok() && st.error() != kUnchanged) return answer(1, "", st.error() + "\r\n");
  return result;
}

}  // namespace

// ---- adapters -------------------------------------------------------------------------------

void NetworkAdapters::add(const std::string& alias, std::optional<std::string> linux_name) {
  // A matching alias in another case is removed first, so adding "Wi-Fi" after "wi-fi" replaces it
  // instead of leaving two entries. A linux_name of nothing means the alias has no real device.
  std::lock_guard lock(m_);
  for (auto it = by_alias_.begin(); it != by_alias_.end(); ++it)
    if (util::iequals(it->first, alias)) {
      by_alias_.erase(it);
      break;
    }
  by_alias_[alias] = std::move(linux_name);
}

// Gives back the source-rule address recorded for the alias, for the caller to take down. Both the
// rule and the alias are matched without regard to case.
std::optional<std::string> NetworkAdapters::remove(const std::string& alias) {
  std::lock_guard lock(m_);
  std::optional<std::string> rule;
  for (auto it = source_rules_.begin(); it != source_rules_.end(); ++it)
    if (util::iequals(it->first, alias)) {
      rule = it->second;
      source_rules_.erase(it);
      break;
    }
  for (auto it = by_alias_.begin(); it != by_alias_.end(); ++it)
    if (util::iequals(it->first, alias)) {
      by_alias_.erase(it);
      break;
    }
  return rule;
}

// An existing entry keeps the key's first spelling and only gets the new address.
void NetworkAdapters::set_source_rule(const std::string& alias, const std::string& address) {
  std::lock_guard lock(m_);
  for (auto it = source_rules_.begin(); it != source_rules_.end(); ++it)
    if (util::iequals(it->first, alias)) {
      it->second = address;
      return;
    }
  source_rules_[alias] = address;
}

void remove_source_routing(const std::string& address) {
  // Text that is not IPv4 does nothing.
  if (is_ipv4(address)) (void)rights::client().remove_source_routing(ipv4_of(address));  // gone with its device, or never made
}

// Two layers: an empty outer value means the alias is unknown, and an empty inner value means a
// known alias without a Linux device. Callers test both.
std::optional<std::optional<std::string>> NetworkAdapters::find(const std::string& alias) const {
  std::lock_guard lock(m_);
  for (const auto& [k, v] : by_alias_)
    if (util::iequals(k, alias)) return v;
  return std::nullopt;
}

// True once any alias has a Linux device; `route add`, `route delete` and `route print` then use
// the kernel's table.
bool NetworkAdapters::any_real_device() const {
  std::lock_guard lock(m_);
  for (const auto& [k, v] : by_alias_)
    if (v) return true;
  return false;
}

// One table per process, built on first use.
NetworkAdapters& network_adapters() {
  static NetworkAdapters adapters;
  return adapters;
}

// ---- the runner -----------------------------------------------------------------------------

SimProcessRunner::SimProcessRunner(std::shared_ptr<MachineState> machine, std::shared_ptr<ProcessRunner> children,
                                   NetworkAdapters& adapters, KernelDrivers drivers)
    : machine_(std::move(machine)), children_(std::move(children)), adapters_(adapters), drivers_(std::move(drivers)) {}

// Only the bare name is compared, in lower case, so "SC.EXE" is handled here, while a path to
// sc.exe goes to the child runner.
util::Result<ProcessOutput> SimProcessRunner::run(const std::string& program, const std::vector<std::string>& args) {
  std::string name = lower(program);
  if (name == "sc.exe" || name == "sc") return sc(args);
  if (name == "netsh" || name == "netsh.exe") return netsh(args);
  if (name == "route" || name == "route.exe") return route(args);
  if (name == "cmd" || name == "cmd.exe") return cmd(args);
  return children_->run(program, args);
}

ProcessOutput SimProcessRunner::sc(const std::vector<std::string>& args) {
  // Needs at least a command and a service name; the usage text echoes the command when there is
  // one.
  if (args.size() < 2) return answer(kErrInvalidCommandLine, usage(args.empty() ? "" : args[0]));
  ServiceCall call{args[0], args[1], {}, drivers_};
  // Options come as "keyword=" followed by the value in the next argument.
  for (size_t i = 2; i < args.size(); i += 2) {
    // Options come in pairs, for example {"create","svc","binPath=","/opt/x","start=","auto"}
    // gives binpath=/opt/x and start=auto. A keyword without its trailing '=' or without a value
    // after it gets the usage text.
    if (args[i].empty() || args[i].back() != '=' || i + 1 >= args.size()) return answer(kErrInvalidCommandLine, usage(args[0]));
    call.options[lower(args[i].substr(0, args[i].size() - 1))] = args[i + 1];
  }
  const std::string command = lower(args[0]);
  // An unknown command maps to no verb and gets the usage text inside the update, where it changes
  // nothing.
  Verdict (*verb)(json&, const ServiceCall&) = command == "create"   ? sc_create
                                               : command == "config" ? sc_config
                                               : command == "query"  ? sc_query
                                               : command == "start"  ? sc_start
                                               : command == "stop"   ? sc_stop
                                                                     : nullptr;
  return run_on_state(*machine_, [&](json& state) {
    return verb ? verb(state, call) : unchanged(answer(kErrInvalidCommandLine, usage(call.command)));
  });
}

ProcessOutput SimProcessRunner::netsh(const std::vector<std::string>& args) {
  // Words past the end read as empty, so short commands fall through to "not found" instead of
  // indexing out of range.
  auto word = [&](size_t i) { return i < args.size() ? lower(args[i]) : std::string(); };
  // Matches "advfirewall firewall <verb> rule"; the verb is the third word.
  if (word(0) == "advfirewall" && word(1) == "firewall" && word(3) == "rule") return netsh_firewall_rule(word(2), args);
  if (word(0) == "interface" && (word(1) == "ipv4" || word(1) == "ip")) {
    const std::string verb = word(2), object = word(3);
    if (verb == "set" && object == "address") return netsh_set_address(args);
    // The size checks guard the positional words these handlers read: the alias in args[4] for
    // subinterface, and args[4] and args[5] for add route.
    if (verb == "set" && object == "subinterface" && args.size() >= 5) return netsh_set_subinterface(args);
    if (verb == "add" && object == "route" && args.size() >= 6) return netsh_add_route(args);
  }
  // The unknown command is echoed in its original case, joined by single spaces.
  std::string line;
  for (const auto& s : args) line += (line.empty() ? "" : " ") + s;
  return answer(1, fmt::format("The following command was not found: {}.\r\n", line));
}

// netsh advfirewall firewall show|delete|add rule name=NAME [dir=… action=… protocol=…]
ProcessOutput SimProcessRunner::netsh_firewall_rule(const std::string& verb, const std::vector<std::string>& args) {
  std::map<std::string, std::string> opts;
  // Every argument after "rule" must be key=value. Quotes around the value are dropped, and a
  // later key overwrites an earlier one.
  for (size_t i = 4; i < args.size(); ++i) {
    auto eq = args[i].find('=');
    if (eq == std::string::npos) return answer(1, kValueNotValid);
    std::string v = args[i].substr(eq + 1);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    opts[lower(args[i].substr(0, eq))] = v;
  }
  // Every verb needs a non-empty name, checked before the state is read.
  if (!opts.count("name") || opts["name"].empty()) return answer(1, kValueNotValid);
  const std::string rule_name = opts["name"];
  return run_on_state(*machine_, [&](json& state) {
    json& rules = firewall_rules(state);
    if (verb == "show") return firewall_show(rules, rule_name);
    if (verb == "delete") return firewall_delete(rules, rule_name);
    if (verb == "add") return firewall_add(rules, rule_name, opts);
    return unchanged(answer(1, fmt::format("The following command was not found: {}.\r\n", verb)));
  });
}

// netsh interface ipv4 set address name=ALIAS source=static address=A mask=M
ProcessOutput SimProcessRunner::netsh_set_address(const std::vector<std::string>& args) {
  // Keywords may come in any order and the last one wins; others, such as source=static, are
  // ignored.
  std::string alias, address, mask;
  for (size_t i = 4; i < args.size(); ++i) {
    if (auto v = keyword(args[i], "name")) alias = *v;
    if (auto v = keyword(args[i], "address")) address = *v;
    if (auto v = keyword(args[i], "mask")) mask = *v;
  }
  auto adapter = adapters_.find(alias);
  // An unknown alias is refused before the address and mask are checked.
  if (!adapter) return answer(1, kElementNotFound);
  auto prefix = prefix_of(mask);
  if (!is_ipv4(address) || !prefix) return answer(1, "The parameter is incorrect.\r\n\r\n");
  // For a real device the kernel change comes first, and the state is written only after the
  // kernel has accepted it, so a refusal leaves both as they were.
  if (*adapter) {
    auto r = rights::client().set_address(**adapter, ipv4_of(address), *prefix);
    if (!r.done()) return answer(1, "", change_error(r));
  }
  // Stores the address and mask as the caller wrote them; `route print` reads the address back
  // from here.
  auto st = machine_->update([&](json& state) -> util::Status {
    json& e = interface_entry(state, alias);
    e["address"] = address;
    e["mask"] = mask;
    return {};
  });
  if (!st.ok()) return answer(1, "", st.error() + "\r\n");
  return answer(0, "");
}

// netsh interface ipv4 set subinterface ALIAS mtu=N store=…
ProcessOutput SimProcessRunner::netsh_set_subinterface(const std::vector<std::string>& args) {
  // The alias is positional; "store=" and any other keyword are ignored.
  const std::string alias = args[4];
  std::optional<int> mtu;
  for (size_t i = 5; i < args.size(); ++i)
    if (auto v = keyword(args[i], "mtu")) mtu = std::atoi(v->c_str());
  auto adapter = adapters_.find(alias);
  if (!adapter) return answer(1, kElementNotFound);
  if (!mtu || *mtu < 576) return answer(1, "The parameter is incorrect.\r\n\r\n");
  if (*adapter) {
    auto r = rights::client().set_mtu(**adapter, *mtu);
    if (!r.done()) return answer(1, "", change_error(r));
  }
  auto st = machine_->update([&](json& state) -> util::Status {
    interface_entry(state, alias)["mtu"] = *mtu;
    return {};
  });
  if (!st.ok()) return answer(1, "", st.error() + "\r\n");
  return answer(0, "Ok.\r\n\r\n");
}

// netsh interface ipv4 add route PREFIX/BITS ALIAS [metric=N]
ProcessOutput SimProcessRunner::netsh_add_route(const std::vector<std::string>& args) {
  // The prefix and alias are positional; the optional metric comes after them and defaults to 0.
  const std::string prefix_text = args[4], alias = args[5];
  uint32_t metric = 0;
  for (size_t i = 6; i < args.size(); ++i)
    if (auto v = keyword(args[i], "metric")) metric = static_cast<uint32_t>(std::strtoul(v->c_str(), nullptr, 10));
  auto adapter = adapters_.find(alias);
  if (!adapter) return answer(1, kElementNotFound);
  auto slash = prefix_text.find('/');
  const std::string bits_text = slash == std::string::npos ? std::string() : prefix_text.substr(slash + 1);
  if (slash == std::string::npos || !is_ipv4(prefix_text.substr(0, slash)) || bits_text.empty() ||
      bits_text.size() > 2 || bits_text.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(bits_text) > 32)
    return answer(1, "The parameter is incorrect.\r\n\r\n");
  const int bits = std::stoi(bits_text);
  const rights::Ipv4 dest_address = ipv4_of(prefix_text.substr(0, slash));
  if (*adapter) {
    // The kernel's table is the truth for a real device: its routes go with the device.
    auto r = rights::client().add_device_route(**adapter, dest_address, bits, metric);
    const bool exists = r.kind == rights::NetChange::Kind::Exists;
    if (dest_address == 0 && bits == 0 && (r.done() || exists)) {
      if (auto why = source_route(alias, **adapter); !why.empty()) return answer(1, "", why + "\r\n");
    }
    if (!r.done()) {
      if (exists) return answer(1, "", kObjectExists);
      return answer(1, "", change_error(r));
    }
    return answer(0, "Ok.\r\n\r\n");
  }
  uint32_t m = bits <= 0 ? 0 : bits >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - bits)) - 1);
  const std::string mask = ipv4_text(htonl(m)), dest = prefix_text.substr(0, slash);
  bool exists = false;
  // A route counts as the same when destination and mask text match and the alias matches without
  // regard to case; the metric is not compared.
  auto st = machine_->update([&](json& state) -> util::Status {
    json& routes = network_section(state)["routes"];
    for (const auto& r : routes)
      if (r.value("destination", "") == dest && r.value("mask", "") == mask &&
          util::iequals(r.value("interface", ""), alias)) {
        exists = true;
        return util::err(kUnchanged);
      }
    routes.push_back(json{{"destination", dest}, {"mask", mask}, {"gateway", "On-link"}, {"interface", alias},
                          {"metric", metric}});
    return {};
  });
  // `exists` is checked before `st`, since the update's error then carries `kUnchanged`.
  if (exists) return answer(1, "", kObjectExists);
  if (!st.ok()) return answer(1, "", st.error() + "\r\n");
  return answer(0, "Ok.\r\n\r\n");
}

// The default route through a real device comes with the rule for the device's own address.
std::string SimProcessRunner::source_route(const std::string& alias, const std::string& device) {
  // Answers empty text on success, or when the device has no IPv4 address yet; otherwise, the
  // kernel's refusal text.
  auto addresses = linux_interface_addresses();
  auto it = addresses.find(device);
  if (it == addresses.end()) return {};  // no address yet: nothing leaves from it
  if (auto r = rights::client().add_source_routing(device, ipv4_of(it->second)); !r.done()) return r.text;
  // Recorded so that `NetworkAdapters::remove` can hand the address back for the rule to be taken
  // down.
  adapters_.set_source_rule(alias, it->second);
  return {};
}

// A change of the kernel's table, answered as the route tool answers: `known` is the expected
// refusal (the route is there already, or not there) and the tool's text for it.
namespace {
ProcessOutput route_answer(const rights::NetChange& r, std::string_view change,
                           std::pair<rights::NetChange::Kind, std::string_view> known) {
  // For example, an add answered Exists prints the caller's text for that case. Any other failure
  // prints "The route addition failed: " and the trimmed kernel text.
  if (r.done()) return answer(0, " OK!\r\n");
  if (r.kind == known.first) return answer(1, std::string(known.second));
  return answer(1, fmt::format("The route {} failed: {}\r\n\r\n", change, util::trim(r.text)));
}
}  // namespace

ProcessOutput SimProcessRunner::route(const std::vector<std::string>& args) {
  // "route print" takes an optional destination that filters rows by exact text.
  if (!args.empty() && lower(args[0]) == "print") return answer(0, route_print(args.size() > 1 ? args[1] : ""));
  // route add DEST mask MASK GATEWAY [metric N]
  if (args.size() >= 5 && lower(args[0]) == "add" && lower(args[2]) == "mask") {
    const std::string dest = args[1], mask = args[3], gateway = args[4];
    // The default metric is 1. A "metric" word anywhere after the gateway that has a value after
    // it sets it, and the last one wins.
    uint32_t metric = 1;
    for (size_t i = 5; i + 1 < args.size(); ++i)
      if (lower(args[i]) == "metric") metric = static_cast<uint32_t>(std::strtoul(args[i + 1].c_str(), nullptr, 10));
    auto prefix = prefix_of(mask);
    if (!is_ipv4(dest) || !prefix || !is_ipv4(gateway)) return answer(1, "route: bad argument\r\n");
    const char* kExists = "The route addition failed: The object already exists.\r\n\r\n";
    // With a real device mapped, the route goes only to the kernel's table and the machine state
    // is not touched.
    if (adapters_.any_real_device()) {
      // As on Windows, one route per destination, mask and gateway, whatever its metric.
      return route_answer(rights::client().add_host_route(ipv4_of(dest), *prefix, ipv4_of(gateway), metric),
                          "addition", {rights::NetChange::Kind::Exists, kExists});
    }
    // Without a device, a route is kept in the state with an empty interface. A duplicate is one
    // with the same destination, mask and gateway text, whatever its metric.
    bool exists = false;
    auto st = machine_->update([&](json& state) -> util::Status {
      json& routes = network_section(state)["routes"];
      for (const auto& r : routes)
        if (r.value("destination", "") == dest && r.value("mask", "") == mask && r.value("gateway", "") == gateway) {
          exists = true;
          return util::err(kUnchanged);
        }
      routes.push_back(json{{"destination", dest}, {"mask", mask}, {"gateway", gateway}, {"interface", ""},
                            {"metric", metric}});
      return {};
    });
    if (exists) return answer(1, kExists);
    if (!st.ok()) return answer(1, "", st.error() + "\r\n");
    return answer(0, " OK!\r\n");
  }
  if (args.size() >= 2 && lower(args[0]) == "delete") return route_delete(args);
  // Anything else, including "delete" without a destination, gets the usage text and exit 1.
  return answer(1, "Manipulates network routing tables.\r\n\r\nROUTE [-f] [-p] [-4|-6] command [destination]\r\n");
}

// route delete DEST [mask MASK] [GATEWAY]: what is left out matches any route to DEST.
ProcessOutput SimProcessRunner::route_delete(const std::vector<std::string>& args) {
  // The mask is optional and must come first, the gateway is optional, and anything left over is a
  // bad argument.
  const std::string dest = args[1];
  std::optional<std::string> mask, gateway;
  size_t i = 2;
  if (i + 1 < args.size() && lower(args[i]) == "mask") {
    mask = args[i + 1];
    i += 2;
  }
  if (i < args.size()) gateway = args[i++];
  // Without a mask the kernel is asked for a /32 route, while the state's routes match on
  // destination and gateway alone.
  const auto prefix = mask ? prefix_of(*mask) : std::optional<int>(32);
  if (!is_ipv4(dest) || !prefix || (gateway && !is_ipv4(*gateway)) || i != args.size())
    return answer(1, "route: bad argument\r\n");
  const char* kNotFound = "The route deletion failed: Element not found.\r\n\r\n";
  // Only a route the tool added: one someone made with `ip` beside it is not the tool's to take.
  auto kernel = [&] {
    return rights::client().delete_host_route(ipv4_of(dest), *prefix,
                                              gateway ? std::optional(ipv4_of(*gateway)) : std::nullopt);
  };
  if (adapters_.any_real_device())
    return route_answer(kernel(), "deletion", {rights::NetChange::Kind::Missing, kNotFound});
  bool found = false;
  auto st = machine_->update([&](json& state) -> util::Status {
    json& routes = network_section(state)["routes"];
    json kept = json::array();
    for (const auto& r : routes) {
      const bool match = r.value("destination", "") == dest && (!mask || r.value("mask", "") == *mask) &&
                         (!gateway || r.value("gateway", "") == *gateway);
      if (match) {
        found = true;
      } else {
        kept.push_back(r);
      }
    }
    // Nothing to remove: the state is not written, and `found` tells the caller why.
    if (!found) return util::err(kUnchanged);
    routes = std::move(kept);
    return {};
  });
  if (!found) {
    // Added to the kernel while a real device was here, by a run that has gone since (killed):
    // the kernel's table still holds it.
    if (kernel().done()) return answer(0, " OK!\r\n");
    return answer(1, kNotFound);
  }
  if (!st.ok()) return answer(1, "", st.error() + "\r\n");
  return answer(0, " OK!\r\n");
}

// Lists the routes of the kernel's table first, then those kept in the machine state.
std::string SimProcessRunner::route_print(const std::string& filter) {
  std::vector<Route> routes = linux_routes();
  auto state = machine_->read();
  if (state.ok() && state->contains("network")) {
    const json& n = (*state)["network"];
    std::map<std::string, std::string> if_address;
    if (n.contains("interfaces"))
      for (auto it = n["interfaces"].begin(); it != n["interfaces"].end(); ++it)
        if_address[lower(it.key())] = it.value().value("address", "0.0.0.0");
    if (n.contains("routes"))
      for (const auto& r : n["routes"]) {
        // Routes `route add` kept in the state have an empty interface. They are left out while a
        // device is mapped, since `route add` then writes to the kernel's table, which the list
        // above already shows.
        if (r.value("interface", "").empty() && adapters_.any_real_device()) continue;
        Route x;
        x.destination = r.value("destination", "");
        x.mask = r.value("mask", "");
        x.gateway = r.value("gateway", "On-link");
        std::string alias = lower(r.value("interface", ""));
        x.interface_address = if_address.count(alias) ? if_address[alias] : "0.0.0.0";
        // A host route through a gateway leaves by the interface that reaches the gateway.
        if (alias.empty())
          for (const auto& other : routes)
            if (other.destination == "0.0.0.0" && other.gateway == x.gateway) x.interface_address = other.interface_address;
        // State routes written without a metric print 0.
        x.metric = r.value("metric", 0u);
        routes.push_back(x);
      }
  }
  std::string out =
      "===========================================================================\r\n"
      "IPv4 Route Table\r\n"
      "===========================================================================\r\n"
      "Active Routes:\r\n"
      "Network Destination        Netmask          Gateway       Interface  Metric\r\n";
  for (const auto& r : routes) {
    if (!filter.empty() && r.destination != filter) continue;
    // Right-aligned columns of 17, 17, 17, 16 and 7 characters under the header.
    out += fmt::format("{:>17}{:>17}{:>17}{:>16}{:>7}\r\n", r.destination, r.mask, r.gateway, r.interface_address,
                       r.metric);
  }
  out +=
      "===========================================================================\r\n"
      "Persistent Routes:\r\n"
      "  None\r\n";
  return out;
}

ProcessOutput SimProcessRunner::cmd(const std::vector<std::string>& args) {
  // Without "/c", cmd answers success with no output and runs nothing.
  if (args.size() < 2 || lower(args[0]) != "/c") return answer(0, "");
  std::string text = args[1];
  for (size_t i = 2; i < args.size(); ++i) text += " " + args[i];
  // A pipeline of "route print [destination]" into "findstr STRING"s.
  std::vector<std::string> stages;
  std::stringstream ss(text);
  std::string stage;
  while (std::getline(ss, stage, '|')) stages.push_back(util::trim(stage));
  std::string output;
  int code = 0;
  for (size_t i = 0; i < stages.size(); ++i) {
    std::istringstream ws(stages[i]);
    std::vector<std::string> words;
    for (std::string w; ws >> w;) words.push_back(w);
    // An empty stage, such as one from "a || b", ends the whole pipeline with exit 255.
    if (words.empty()) return answer(255, "", "The syntax of the command is incorrect.\r\n");
    const std::string program = lower(words[0]);
    // Only the first stage may be route, and findstr only a later one; findstr as the first stage
    // is not recognised.
    if (i == 0 && (program == "route" || program == "route.exe")) {
      auto r = route(std::vector<std::string>(words.begin() + 1, words.end()));
      output = r.stdout_text;
      code = r.exit_code.value_or(1);
    } else if (i > 0 && (program == "findstr" || program == "findstr.exe") && words.size() >= 2) {
      // findstr with several words matches a line holding any of them.
      std::string kept;
      std::stringstream lines(output);
      for (std::string line; std::getline(lines, line);) {
        // Words match as plain substrings with case. Lines keep their '\r', since they were split
        // on '\n' only.
        for (size_t w = 1; w < words.size(); ++w)
          if (line.find(words[w]) != std::string::npos) {
            kept += line + "\n";
            break;
          }
      }
      output = kept;
      // As with findstr, keeping no line gives exit 1.
      code = kept.empty() ? 1 : 0;
    } else {
      // Any other program, in any stage, stops the pipeline with exit 9009 and its name as
      // written.
      return answer(9009, "", fmt::format("'{}' is not recognized as an internal or external command,\r\n"
                                          "operable program or batch file.\r\n",
                                          words[0]));
    }
  }
  // The exit code is that of the last stage run.
  return answer(code, output);
}

}  // namespace pelnira::platform::sim

namespace pelnira::platform {

std::shared_ptr<ProcessRunner> process_runner() {
  // The callout driver's stand-in follows the machine's filtering engine, for the player. A run
  // that was killed left its source rule behind: it goes before this run adds anything.
  static std::shared_ptr<ProcessRunner> runner = [] {
    auto children = std::make_shared<ChildProcessRunner>();
    // Done once, inside the static initialiser, before the runner exists, so no call of this run
    // can add a rule that the sweep then takes away.
    sim::rights::client().sweep_source_rules();
    // The drivers map is keyed by the callout driver's file name, so an sc service whose image is
    // that file loads a `BpfCalloutDriver` that reads the filters of `system_wfp()`.
    return std::make_shared<sim::SimProcessRunner>(
        sim::default_machine(), children, sim::network_adapters(),
        sim::KernelDrivers{{std::string(sim::kCalloutDriverFile),
                            std::make_shared<sim::BpfCalloutDriver>(sim::system_wfp(), program_user())}});
  }();
  return runner;
}

}  // namespace pelnira::platform

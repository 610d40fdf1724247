/*
 * Answers the program's few WMI queries on Linux by reading sysfs files. system_wmi gives one
 * SimWmi for the whole process. connect accepts only the CIMV2 namespace and returns a
 * SimConnection on the same sysfs root. Its query method splits the text into words, matches class
 * and property without regard to case and reads the matching attribute files. The product UUID and
 * the board serial go through root_only_attribute, which asks the rights client when the file on
 * the system's sysfs gives nothing.
 */
#include "platform/sim/hardware_info.hpp"

#include <algorithm>

#include "framework/store.hpp"
#include "platform/sim/net/rights/client.hpp"
#include "platform/sim/net/rights/work.hpp"
#include "util/unicode.hpp"

namespace pelnira::platform {

std::shared_ptr<Wmi> system_wmi() {
  // The stand-in's root is read when first asked, after the start's environment is complete.
  static std::shared_ptr<Wmi> w = std::make_shared<sim::SimWmi>();
  return w;
}

}  // namespace pelnira::platform

namespace pelnira::platform::sim {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInvalidNamespace = "Invalid namespace (0x8004100E)";
constexpr std::string_view kInvalidClass = "Invalid class (0x80041010)";
constexpr std::string_view kInvalidQuery = "Invalid query (0x80041017)";

// sysfs attributes end in one newline; everything else is the value as the device gives it.
util::json attribute(const fs::path& p) {
  // Any read failure gives JSON null, which is how WMI reports an absent property.
  auto text = framework::read_file(p, framework::kLineFileBytes);
  if (!text.ok()) return nullptr;
  if (!text->empty() && text->back() == '\n') text->pop_back();
  return util::sanitize_utf8(*text);
}

// An identifier that root alone may read: from the system's own sysfs, a process that may not
// read it asks whoever holds the rights.
util::json root_only_attribute(const fs::path& sys, rights::RootOnlyId which) {
  const fs::path file = rights::root_only_id_file(sys, which);
  util::json value = attribute(file);
  // The helper is asked only when the file gave null and the root is the system's own sysfs. Under
  // a test root, a missing file stays null.
  if (!value.is_null() || sys != default_sys_root()) return value;
  auto asked = rights::client().root_only_id(which);
  // When the helper has no value, the property is null.
  return asked ? util::json(*asked) : util::json(nullptr);
}

bool virtual_disk(const std::string& name) {
  // This is a prefix match: 'sda' and 'nvme0n1' pass, while 'loop3', 'dm-0' and 'sr0' are skipped.
  for (std::string_view prefix : {"loop", "ram", "zram", "dm-", "md", "sr", "nbd"})
    if (name.rfind(prefix, 0) == 0) return true;
  return false;
}

class SimConnection final : public WmiConnection {
 public:
  explicit SimConnection(fs::path sys) : sys_(std::move(sys)) {}

  util::Result<std::vector<WmiRow>> query(std::string_view wql) override {
    // "SELECT prop FROM class", keywords in any case, single spaces.
    std::vector<std::string> words;
    std::string cur;
    // Words are split only on spaces, and runs of spaces collapse. In 'SELECT UUID,Name FROM x'
    // the property is 'UUID,Name', which then fails the property check.
    for (char c : wql) {
      if (c == ' ') {
        if (!cur.empty()) words.push_back(std::move(cur));
        cur.clear();
      } else {
        cur += c;
      }
    }
    if (!cur.empty()) words.push_back(std::move(cur));
    // 'select SerialNumber from Win32_BaseBoard' passes, but a WHERE clause adds words and makes
    // the query invalid.
    if (words.size() != 4 || !util::iequals_ascii(words[0], "SELECT") || !util::iequals_ascii(words[2], "FROM"))
      return util::err(std::string(kInvalidQuery));
    const std::string& prop = words[1];
    const std::string& cls = words[3];
    if (util::iequals_ascii(cls, "Win32_ComputerSystemProduct")) {
      if (!util::iequals_ascii(prop, "UUID")) return util::err(std::string(kInvalidQuery));
      return std::vector<WmiRow>{{{"UUID", root_only_attribute(sys_, rights::RootOnlyId::ProductUuid)}}};
    }
    if (util::iequals_ascii(cls, "Win32_BaseBoard")) {
      if (!util::iequals_ascii(prop, "SerialNumber")) return util::err(std::string(kInvalidQuery));
      return std::vector<WmiRow>{{{"SerialNumber", root_only_attribute(sys_, rights::RootOnlyId::BoardSerial)}}};
    }
    if (util::iequals_ascii(cls, "Win32_DiskDrive")) {
      if (!util::iequals_ascii(prop, "SerialNumber")) return util::err(std::string(kInvalidQuery));
      std::vector<std::string> disks;
      std::error_code ec;
      // If the block folder cannot be listed, ec ends the loop and the result is an empty row list
      // rather than an error.
      for (auto it = fs::directory_iterator(sys_ / "block", ec); !ec && it != fs::directory_iterator();
           it.increment(ec)) {
        auto name = it->path().filename().string();
        if (!virtual_disk(name)) disks.push_back(name);
      }
      // Sorting by name keeps the row order stable, for example nvme0n1 before sda.
      std::sort(disks.begin(), disks.end());
      std::vector<WmiRow> rows;
      // A disk without a serial file still gets a row, with a null SerialNumber.
      for (auto& d : disks) rows.push_back({{"SerialNumber", attribute(sys_ / "block" / d / "device" / "serial")}});
      return rows;
    }
    return util::err(std::string(kInvalidClass));
  }

 private:
  fs::path sys_;
};

}  // namespace

fs::path default_sys_root() {
  const char* v = std::getenv("PELNIRA_SYS_ROOT");
  // Only an absolute path is used; an empty or relative value falls back to /sys.
  return v && *v == '/' ? fs::path(v) : fs::path("/sys");
}

SimWmi::SimWmi(fs::path sys_root) : sys_(std::move(sys_root)) {}

util::Result<std::unique_ptr<WmiConnection>> SimWmi::connect(std::string_view ns) {
  // The namespace is compared without regard to case, so 'root\cimv2' is accepted too.
  if (!util::iequals_ascii(ns, "ROOT\\CIMV2")) return util::err(std::string(kInvalidNamespace));
  return std::unique_ptr<WmiConnection>(std::make_unique<SimConnection>(sys_));
}

}  // namespace pelnira::platform::sim

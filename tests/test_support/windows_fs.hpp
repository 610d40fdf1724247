/*
 * Keeps a tree of nodes under a nameless root whose children are drives. Every lookup first splits
 * a path with parts() into an upper-case drive and its folder names, then walks the tree by
 * case-insensitive name. Writes go through ensure(), which creates each missing level as a folder,
 * so adding a file also makes its parents. Reads go through find(), which will not descend through
 * a file. Listing returns children in the order they were made, each joined onto the path as the
 * caller wrote it.
 */
#pragma once
// An in-memory file system with Windows rules, for game detection tests: drive letters, "\" and
// "/" both separate, names compare without regard to case and keep the case they were made
// with, and joined paths use "\". Folders list their entries in the order they were made.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/sim/machine_state.hpp"
#include "platform/sim/registry.hpp"
#include "services/game_detection.hpp"
#include "test_support/temp_dir.hpp"
#include "util/unicode.hpp"

namespace pelnira::test {

class WindowsFileSystem final : public services::game_detection::FileSystem {
 public:
  // Makes every missing folder of `path`.
  void add_dir(const std::string& path) { ensure(parts(path)); }
  // The last part becomes the file and the parts before it its folders; a path without a drive
  // adds nothing.
  void add_file(const std::string& path, std::string content = {}) {
    auto p = parts(path);
    if (p.empty()) return;
    std::string leaf = p.back();
    p.pop_back();
    Node* dir = ensure(p);
    Node* f = child(dir, leaf, true);
    f->is_dir = false;
    f->content = std::move(content);
  }

  bool exists(const std::string& path) const override { return find(path) != nullptr; }
  bool is_file(const std::string& path) const override {
    const Node* n = find(path);
    return n && !n->is_dir;
  }
  bool is_dir(const std::string& path) const override {
    const Node* n = find(path);
    return n && n->is_dir;
  }
  std::optional<std::string> read_file(const std::string& path) const override {
    const Node* n = find(path);
    if (!n || n->is_dir) return std::nullopt;
    return n->content;
  }
  std::optional<std::vector<services::game_detection::DirEntry>> list_dir(const std::string& path) const override {
    const Node* n = find(path);
    if (!n || !n->is_dir) return std::nullopt;
    std::vector<services::game_detection::DirEntry> out;
    // Entries are joined onto `path` as given, not normalised: listing "c:/Games" yields
    // "c:/Games\x" for a child x.
    for (const auto& c : n->children) out.push_back({join(path, c->name), c->name});
    return out;
  }
  std::string join(const std::string& base, const std::string& segment) const override {
    // A base that already ends in a separator gets no second one, so "C:\" and "Games" give
    // "C:\Games".
    if (base.empty()) return segment;
    if (base.back() == '\\' || base.back() == '/') return base + segment;
    return base + "\\" + segment;
  }
  bool same_path(const std::string& a, const std::string& b) const override {
    return services::game_detection::same_components(a, b, true);
  }

 private:
  struct Node {
    std::string name;
    bool is_dir = true;
    std::string content;
    std::vector<std::unique_ptr<Node>> children;
  };

  // "C:" then the folder names; "." dropped, ".." goes up; nothing for a path without a drive.
  static std::vector<std::string> parts(const std::string& path) {
    std::vector<std::string> out;
    // Only a character followed by ':' counts as a drive; "Games\x" gives nothing, so find()
    // answers null and add_dir and add_file change nothing.
    if (path.size() < 2 || path[1] != ':') return out;
    out.push_back(util::to_upper(path.substr(0, 2)));
    std::string cur;
    auto flush = [&] {
      // ".." never removes the drive: "C:\..\x" gives ["C:", "x"], because the pop needs more than
      // the drive in `out`.
      if (cur == "..") {
        if (out.size() > 1) out.pop_back();
      } else if (!cur.empty() && cur != ".") {
        out.push_back(cur);
      }
      cur.clear();
    };
    for (size_t i = 2; i < path.size(); ++i) {
      if (path[i] == '\\' || path[i] == '/') flush();
      else cur.push_back(path[i]);
    }
    flush();
    return out;
  }

  static Node* child(Node* dir, const std::string& name, bool create) {
    for (auto& c : dir->children)
      if (util::iequals(c->name, name)) return c.get();
    if (!create) return nullptr;
    // A new node starts as a folder and keeps the case it was asked for; add_file turns it into a
    // file afterwards.
    dir->children.push_back(std::make_unique<Node>(Node{name, true, {}, {}}));
    return dir->children.back().get();
  }

  Node* ensure(const std::vector<std::string>& p) {
    Node* n = &root_;
    for (const auto& part : p) n = child(n, part, true);
    return n;
  }

  const Node* find(const std::string& path) const {
    auto p = parts(path);
    if (p.empty()) return nullptr;
    Node* n = const_cast<Node*>(&root_);
    for (const auto& part : p) {
      n = child(n, part, false);
      // Comparing addresses tells the last part apart from an equal name earlier in the path; a
      // file may only be the last part, so "C:\a.txt\b" is not found.
      if (!n || (!n->is_dir && &part != &p.back())) return nullptr;
    }
    return n;
  }

  Node root_;
};

// The registry stand-in in a folder of its own, with a shorthand for Steam's values.
struct SimRegistryFixture {
  // Declared before `registry` so that the folder already exists when the registry's machine state
  // is built from its path.
  TempDir dir;
  std::shared_ptr<platform::sim::SimRegistry> registry =
      std::make_shared<platform::sim::SimRegistry>(std::make_shared<platform::sim::MachineState>(dir.path()));

  void set(platform::RegistryHive hive, const std::string& key, const std::string& name, const std::string& text,
           platform::RegistryValueType type = platform::RegistryValueType::String) {
    auto k = registry->create_key(hive, key);
    platform::RegistryValue v;
    v.type = type;
    v.text = text;
    // Every value gets the number 1 beside its text; a key that cannot be created leaves the value
    // unwritten, with no sign to the caller.
    v.number = 1;
    if (k) (void)(*k)->write_value(name, v);
  }
  std::shared_ptr<const services::game_detection::RegistryReader> reader() const {
    return services::game_detection::registry_reader(registry);
  }
};

}  // namespace pelnira::test

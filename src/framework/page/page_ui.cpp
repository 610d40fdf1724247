// The page's facilities that describe the desktop rather than change the system: the window's
// and the web view's queries, events, images, menus, the tray, paths and the resource table
// that holds the images, menus and open files the page refers to by number.
#include <png.h>

#include <atomic>
#include <cctype>
#include <fstream>
#include <iterator>

#include "framework/desktop/tray.hpp"
#include "framework/desktop/window.hpp"
#include "framework/page/page_facilities.hpp"
#include "util/base64.hpp"

namespace pelnira::framework::page_facilities {

namespace {
using ipc::Answer;
using ipc::Args;
using ipc::Outcome;
using util::json;
namespace fs = std::filesystem;

// Image files above 32 MiB (32 << 20 = 33,554,432 bytes) are refused by their size on disk, before
// any byte is read.
constexpr uintmax_t kMaxImageFileBytes = 32u << 20;
// Both decode_png and image|new refuse a width or height of 0 or above this, so one image holds at
// most 8192 × 8192 × 4 = 268,435,456 bytes of RGBA.
constexpr uint32_t kMaxImageSide = 8192;

// The app's one table: register_ui_facilities puts it in the app state before it adds any handler,
// so every handler below finds it.
ResourceTable& resources(App& app) { return app.get_state<ResourceTable>(); }

template <typename T>
std::shared_ptr<T> resource(Args& a, std::string_view kind) {
  // Throws ArgError naming the command when no entry has this rid and kind. A closed rid, or one
  // of another kind, fails alike: an image's rid 3 given to a menu command reads "no menu with the
  // id 3".
  uint64_t rid = a.u64("rid");
  auto r = resources(a.app()).get<T>(rid, kind);
  if (!r) throw ipc::ArgError{ipc::invalid_args_text("rid", a.command(), fmt::format("no {} with the id {}", kind, rid))};
  return r;
}

// ---- window and web view ----

WindowInfo current_window(App& app) {
  // Starts from the configured "main" window. Without a WindowHost those values stand. When the
  // host reports full info, that wins entirely; otherwise only the visibility is live.
  const WindowConfig* c = app.config().window(kPageWindow);
  WindowInfo info = c ? window_info(*c) : WindowInfo{};
  auto host = app.try_state<WindowHost>();
  if (!host) return info;  // no window: the page is in a browser tab
  if (auto i = host->info()) return *i;
  info.visible = host->is_visible();
  return info;
}

json size_json(int w, int h) { return {{"width", w}, {"height", h}}; }
json position_json(int x, int y) { return {{"x", x}, {"y", y}}; }

// Each query is its own "plugin:window|<op>" name and reads a fresh WindowInfo per call.
// WindowInfo holds one rectangle, so inner and outer positions and sizes answer the same numbers.
void add_window_queries(ipc::Dispatcher& d) {
  using Query = std::function<json(const WindowInfo&)>;
  const std::vector<std::pair<std::string, Query>> queries = {
      {"scale_factor", [](const WindowInfo& i) { return json(i.scale_factor); }},
      {"inner_position", [](const WindowInfo& i) { return position_json(i.x, i.y); }},
      {"outer_position", [](const WindowInfo& i) { return position_json(i.x, i.y); }},
      {"inner_size", [](const WindowInfo& i) { return size_json(i.width, i.height); }},
      {"outer_size", [](const WindowInfo& i) { return size_json(i.width, i.height); }},
      {"is_fullscreen", [](const WindowInfo& i) { return json(i.fullscreen); }},
      {"is_minimized", [](const WindowInfo& i) { return json(i.minimized); }},
      {"is_maximized", [](const WindowInfo& i) { return json(i.maximized); }},
      {"is_focused", [](const WindowInfo& i) { return json(i.focused); }},
      {"is_decorated", [](const WindowInfo& i) { return json(i.decorated); }},
      {"is_resizable", [](const WindowInfo& i) { return json(i.resizable); }},
      {"is_maximizable", [](const WindowInfo& i) { return json(i.maximizable); }},
      {"is_minimizable", [](const WindowInfo& i) { return json(i.minimizable); }},
      {"is_closable", [](const WindowInfo& i) { return json(i.closable); }},
      {"is_visible", [](const WindowInfo& i) { return json(i.visible); }},
      {"is_enabled", [](const WindowInfo& i) { return json(i.enabled); }},
      {"is_always_on_top", [](const WindowInfo& i) { return json(i.always_on_top); }},
      {"title", [](const WindowInfo& i) { return json(i.title); }},
      {"theme", [](const WindowInfo& i) { return json(i.theme); }},
      // The toolkit tells this program nothing of monitors: none is known.
      {"current_monitor", [](const WindowInfo&) { return json(nullptr); }},
      {"primary_monitor", [](const WindowInfo&) { return json(nullptr); }},
      {"monitor_from_point", [](const WindowInfo&) { return json(nullptr); }},
      {"available_monitors", [](const WindowInfo&) { return json::array(); }},
  };
  // The query is copied into each handler because the vector is local and is gone once
  // registration returns.
  for (const auto& [op, query] : queries)
    d.add_inline("plugin:window|" + op, [query = query](Args& a) -> Outcome { return Answer(query(current_window(a.app()))); });
  d.add_inline("plugin:window|get_all_windows", [](Args& a) -> Outcome {
    json labels = json::array();
    // Labels come from the configuration, not from the windows actually open.
    for (const auto& w : a.app().config().windows) labels.push_back(w.label);
    return Answer(labels);
  });
  d.add_inline("plugin:window|cursor_position", [](Args&) -> Outcome {
    // Always refused, whatever the arguments.
    return util::err("The cursor position is not available to the page");
  });

  d.add_inline("plugin:webview|get_all_webviews", [](Args& a) -> Outcome {
    json out = json::array();
    // Each configured window counts as one web view with its own label.
    for (const auto& w : a.app().config().windows) out.push_back({{"label", w.label}, {"windowLabel", w.label}});
    return Answer(out);
  });
  // The web view fills its window.
  d.add_inline("plugin:webview|webview_position", [](Args&) -> Outcome { return Answer(position_json(0, 0)); });
  d.add_inline("plugin:webview|webview_size", [](Args& a) -> Outcome {
    // The same size as the window, since the web view fills it.
    auto i = current_window(a.app());
    return Answer(size_json(i.width, i.height));
  });
  d.add_inline("plugin:webview|internal_toggle_devtools", [](Args& a) -> Outcome {
    // Without a window host nothing toggles, and the page still gets success.
    if (auto host = a.app().try_state<WindowHost>()) host->toggle_devtools();
    return Answer();
  });
}

// ---- events ----

util::Status check_event_name(const std::string& name) {
  // An empty name fails, as does any character outside letters, digits, `-`, `/`, `:` and `_`.
  // "app:ready" passes; "app ready" fails on the space. The unsigned char cast keeps isalnum's
  // argument in range for bytes above 0x7F.
  bool ok = !name.empty();
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' || c == '_')) ok = false;
  if (!ok) return util::err("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
  return {};
}

// Process-wide and starting at 1, so listener ids are never reused while the program runs.
std::atomic<uint64_t> g_next_listener{1};

Outcome emit_event(Args& a) {
  auto event = a.text("event");
  // A missing payload is sent as null.
  auto payload = a.opt_value("payload").value_or(json(nullptr));
  // The name is checked first, so a bad name never reaches the app's emit.
  if (auto s = check_event_name(event); !s) return s.take_error();
  if (auto s = a.app().emit(event, payload); !s) return s.take_error();
  return Answer();
}

void add_events(ipc::Dispatcher& d) {
  // Every event already reaches every page; a listener lives in the page, which only needs an id.
  d.add_inline("plugin:event|listen", [](Args& a) -> Outcome {
    auto event = a.text("event");
    if (auto s = check_event_name(event); !s) return s.take_error();
    // Post-increment hands out the old value: the first listen answers 1, the next 2.
    return Answer(json(g_next_listener++));
  });
  d.add_inline("plugin:event|unlisten", [](Args& a) -> Outcome {
    // The arguments are read only so that a missing or ill-typed one still fails. Nothing was
    // stored at listen, so nothing is removed.
    a.text("event");
    a.u64("eventId");
    return Answer();
  });
  d.add_inline("plugin:event|emit", emit_event);
  // One window: every target is the page.
  d.add_inline("plugin:event|emit_to", [](Args& a) -> Outcome {
    // The target must be present, but it is not used: the event goes wherever emit sends it.
    a.value("target");
    return emit_event(a);
  });
}

// ---- images ----

struct Image {
  // rgba holds width × height × 4 bytes, one row after another.
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgba;
};

// libpng's simplified API first reads only the header, so the size limit is checked before any
// pixel memory is taken. A failed check frees libpng's state before the error returns.
util::Result<Image> decode_png(const std::vector<uint8_t>& bytes) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size()))
    return util::err("The image could not be read: only PNG images are supported");
  if (img.width == 0 || img.height == 0 || img.width > kMaxImageSide || img.height > kMaxImageSide) {
    png_image_free(&img);
    return util::err("The image is too large");
  }
  // Asking for RGBA makes finish_read convert any PNG colour type to 8 bits per channel, matching
  // what image|new accepts.
  img.format = PNG_FORMAT_RGBA;
  Image out;
  out.width = img.width;
  out.height = img.height;
  // Packed rows, 4 bytes a pixel: a 100 × 50 image takes 20,000 bytes. The row stride 0 below
  // means exactly this packing.
  out.rgba.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, out.rgba.data(), 0, nullptr)) {
    png_image_free(&img);
    return util::err("The image could not be read: only PNG images are supported");
  }
  return out;
}

// Passes a decode error through unchanged. Otherwise the image is stored under kind "image" and
// its new rid is the answer.
Outcome add_image(Args& a, util::Result<Image> img) {
  if (!img) return img.take_error();
  return Answer(json(resources(a.app()).add(std::make_shared<Image>(std::move(*img)), "image")));
}

void add_images(ipc::Dispatcher& d) {
  d.add_inline("plugin:image|new", [](Args& a) -> Outcome {
    auto rgba = bytes_arg(a, "rgba");
    auto width = a.u64("width");
    auto height = a.u64("height");
    // Because || stops at the first true test, the product is only computed once both sides are
    // within 1..8192, so it cannot overflow. A 2 × 2 image needs exactly 16 bytes.
    if (width == 0 || height == 0 || width > kMaxImageSide || height > kMaxImageSide || rgba.size() != width * height * 4)
      return util::err("The image's data must hold width × height RGBA pixels");
    return add_image(a, Image{static_cast<uint32_t>(width), static_cast<uint32_t>(height), std::move(rgba)});
  });
  d.add_inline("plugin:image|from_bytes", [](Args& a) -> Outcome {
    auto bytes = bytes_arg(a, "bytes");
    return add_image(a, decode_png(bytes));
  });
  // A task rather than inline because reading the file blocks. The read runs on the runtime's
  // blocking pool, and the reference capture of path stays valid because the coroutine frame
  // outlives the co_await.
  d.add_task("plugin:image|from_path", [](Args& a) -> Task<Outcome> {
    auto path = a.text("path");
    auto img = co_await a.app().runtime().run_blocking([&]() -> util::Result<Image> {
      // A plain file of a bounded size: never a device or a pipe that reads forever.
      std::error_code ec;
      // A path that is not a regular file gets size 0 and fails like an unopenable one. A
      // file_size error sets ec.
      auto size = fs::is_regular_file(path, ec) ? fs::file_size(path, ec) : 0;
      if (ec || size == 0) return util::err("The image could not be read: the file cannot be opened");
      if (size > kMaxImageFileBytes) return util::err("The image could not be read: the file is too large");
      std::ifstream in(path, std::ios::binary);
      if (!in) return util::err("The image could not be read: the file cannot be opened");
      std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
      return decode_png(bytes);
    });
    co_return add_image(a, std::move(img));
  });
  d.add_inline("plugin:image|rgba", [](Args& a) -> Outcome {
    auto img = resource<Image>(a, "image");
    // The stored pixels go back as standard base64 text, the same form image|new takes.
    return Answer(json(util::base64_encode(img->rgba)));
  });
  d.add_inline("plugin:image|size", [](Args& a) -> Outcome {
    auto img = resource<Image>(a, "image");
    // The int casts cannot overflow: both sides are at most 8192.
    return Answer(size_json(static_cast<int>(img->width), static_cast<int>(img->height)));
  });
}

// ---- menus: kept as the page builds them; this window has no menu bar to show them in ----

struct MenuNode {
  // kind is one of menu_kinds.
  std::string kind;  // Menu, Submenu, MenuItem, Check, Icon, Predefined
  // The page-visible id: "menu-N" unless the page's options name one.
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::optional<std::string> accelerator;
  // Child nodes by rid, in order. They are looked up at each use, so a closed child reads as null.
  std::vector<uint64_t> items;
};

const std::vector<std::string>& menu_kinds() {
  static const std::vector<std::string> k = {"Menu", "Submenu", "MenuItem", "Check", "Icon", "Predefined"};
  return k;
}

// An exact, case-sensitive match: "menu" is refused. The failure throws ArgError rather than
// returning an error.
std::string kind_arg(Args& a, std::string_view key = "kind") {
  auto kind = a.text(key);
  if (std::find(menu_kinds().begin(), menu_kinds().end(), kind) == menu_kinds().end())
    throw ipc::ArgError{ipc::invalid_args_text(key, a.command(), fmt::format("unknown menu kind `{}`", kind))};
  return kind;
}

// The "kind" argument must be a known kind but is not compared with the node's own. Every node is
// stored under "menu", so a Check item is found whatever kind the page sends.
std::shared_ptr<MenuNode> menu_node(Args& a) {
  kind_arg(a);
  return resource<MenuNode>(a, "menu");
}

// Process-wide counter behind the default ids "menu-1", "menu-2", and so on.
std::atomic<uint64_t> g_next_menu_id{1};

// A menu item reference [rid, kind] from the page.
util::Result<uint64_t> item_ref(App& app, const json& v) {
  // The first element must be an unsigned number naming a live menu node; the second is only
  // checked to be a string. [4, "MenuItem"] gives 4 when rid 4 is a menu node, while [4] and [-1,
  // "x"] are refused.
  if (!v.is_array() || v.size() != 2 || !v[0].is_number_unsigned() || !v[1].is_string())
    return util::err("invalid type: expected a menu item reference [rid, kind]");
  uint64_t rid = v[0].get<uint64_t>();
  if (!resources(app).get<MenuNode>(rid, "menu")) return util::err(fmt::format("no menu item with the id {}", rid));
  return rid;
}

std::vector<uint64_t> item_refs(Args& a, std::string_view key) {
  App& app = a.app();
  // The first bad element fails the whole list, so callers never add part of it.
  return a.read<std::vector<uint64_t>>(key, [&app](const json& v) -> util::Result<std::vector<uint64_t>> {
    if (!v.is_array()) return util::err(fmt::format("invalid type: {}, expected a sequence", util::describe_type(v)));
    std::vector<uint64_t> out;
    for (const auto& e : v) {
      auto r = item_ref(app, e);
      if (!r) return r.take_error();
      out.push_back(*r);
    }
    return out;
  });
}

json item_json(App& app, uint64_t rid) {
  auto n = resources(app).get<MenuNode>(rid, "menu");
  // Answers [rid, id, kind], or null when the node has been closed since it was added.
  return n ? json::array({rid, n->id, n->kind}) : json(nullptr);
}

Outcome new_menu(Args& a, std::string kind, const json& options) {
  auto node = std::make_shared<MenuNode>();
  node->kind = std::move(kind);
  // The default id is drawn before the options are read, so the counter advances even when the
  // page gives its own id.
  node->id = fmt::format("menu-{}", g_next_menu_id++);
  // Options that are not an object, and fields of the wrong type, are ignored without error.
  if (options.is_object()) {
    if (auto it = options.find("id"); it != options.end() && it->is_string()) node->id = it->get<std::string>();
    if (auto it = options.find("text"); it != options.end() && it->is_string()) node->text = it->get<std::string>();
    if (auto it = options.find("enabled"); it != options.end() && it->is_boolean()) node->enabled = it->get<bool>();
    if (auto it = options.find("checked"); it != options.end() && it->is_boolean()) node->checked = it->get<bool>();
    if (auto it = options.find("accelerator"); it != options.end() && it->is_string()) node->accelerator = it->get<std::string>();
    if (auto it = options.find("items"); it != options.end() && it->is_array())
      for (const auto& e : *it) {
        auto r = item_ref(a.app(), e);
        // A bad child fails before the node is added, so no rid is used up.
        if (!r) return r.take_error();
        node->items.push_back(*r);
      }
  }
  auto id = node->id;
  uint64_t rid = resources(a.app()).add(node, "menu");
  // Answers [rid, id].
  return Answer(json::array({rid, id}));
}

void add_menus(ipc::Dispatcher& d) {
  d.add_inline("plugin:menu|new", [](Args& a) -> Outcome {
    auto kind = kind_arg(a);
    // Missing options count as an empty object.
    auto options = a.opt_value("options").value_or(json::object());
    return new_menu(a, kind, options);
  });
  // An empty "Menu" with a fresh default id and no items.
  d.add_inline("plugin:menu|create_default", [](Args& a) -> Outcome { return new_menu(a, "Menu", json::object()); });
  d.add_inline("plugin:menu|append", [](Args& a) -> Outcome {
    auto n = menu_node(a);
    auto items = item_refs(a, "items");
    // Appended in the given order. Duplicates are kept, and nothing checks whether a node lists
    // itself.
    n->items.insert(n->items.end(), items.begin(), items.end());
    return Answer();
  });
  d.add_inline("plugin:menu|prepend", [](Args& a) -> Outcome {
    auto n = menu_node(a);
    auto items = item_refs(a, "items");
    n->items.insert(n->items.begin(), items.begin(), items.end());
    return Answer();
  });
  d.add_inline("plugin:menu|insert", [](Args& a) -> Outcome {
    auto n = menu_node(a);
    auto items = item_refs(a, "items");
    // A position past the end appends: position 10 on a 3-item menu inserts at 3.
    auto pos = std::min<uint64_t>(a.u64("position"), n->items.size());
    n->items.insert(n->items.begin() + static_cast<std::ptrdiff_t>(pos), items.begin(), items.end());
    return Answer();
  });
  d.add_inline("plugin:menu|remove", [](Args& a) -> Outcome {
    auto n = menu_node(a);
    App& app = a.app();
    // The item must name a live node. std::erase removes every occurrence in this menu; an item
    // not in it changes nothing and still succeeds.
    auto rid = a.read<uint64_t>("item", [&app](const json& v) { return item_ref(app, v); });
    std::erase(n->items, rid);
    return Answer();
  });
  d.add_inline("plugin:menu|remove_at", [](Args& a) -> Outcome {
    auto n = menu_node(a);
    auto pos = a.u64("position");
    // An out-of-range position answers empty rather than failing.
    if (pos >= n->items.size()) return Answer();
    uint64_t rid = n->items[pos];
    n->items.erase(n->items.begin() + static_cast<std::ptrdiff_t>(pos));
    // Answers the removed child as [rid, id, kind], or null if that node was closed.
    return Answer(item_json(a.app(), rid));
  });
  d.add_inline("plugin:menu|items", [](Args& a) -> Outcome {
    auto n = menu_node(a);
    json out = json::array();
    for (auto rid : n->items) out.push_back(item_json(a.app(), rid));
    return Answer(out);
  });
  // Searches only direct children and answers the first whose id matches; no match answers empty.
  d.add_inline("plugin:menu|get", [](Args& a) -> Outcome {
    auto n = menu_node(a);
    auto id = a.text("id");
    for (auto rid : n->items)
      if (auto c = resources(a.app()).get<MenuNode>(rid, "menu"); c && c->id == id) return Answer(item_json(a.app(), rid));
    return Answer();
  });
  for (std::string op : {"popup", "set_as_app_menu", "set_as_window_menu"})
    d.add_inline("plugin:menu|" + op, [](Args& a) -> Outcome {
      // The menu is still checked, so a bad rid fails as an argument error before the refusal.
      menu_node(a);
      return util::err("This window has no menu bar and shows no context menus");
    });
  d.add_inline("plugin:menu|text", [](Args& a) -> Outcome { return Answer(json(menu_node(a)->text)); });
  d.add_inline("plugin:menu|set_text", [](Args& a) -> Outcome {
    auto n = menu_node(a);
    n->text = a.text("text");
    return Answer();
  });
  d.add_inline("plugin:menu|is_enabled", [](Args& a) -> Outcome { return Answer(json(menu_node(a)->enabled)); });
  d.add_inline("plugin:menu|set_enabled", [](Args& a) -> Outcome {
    auto n = menu_node(a);
    n->enabled = a.boolean("enabled");
    return Answer();
  });
  d.add_inline("plugin:menu|set_accelerator", [](Args& a) -> Outcome {
    auto n = menu_node(a);
    // A missing or null accelerator clears it.
    n->accelerator = a.opt_text("accelerator");
    return Answer();
  });
  d.add_inline("plugin:menu|is_checked", [](Args& a) -> Outcome { return Answer(json(menu_node(a)->checked)); });
  d.add_inline("plugin:menu|set_checked", [](Args& a) -> Outcome {
    auto n = menu_node(a);
    n->checked = a.boolean("checked");
    return Answer();
  });
  d.add_inline("plugin:menu|set_icon", [](Args& a) -> Outcome {
    menu_node(a);
    // The icon is read and dropped: the stored node keeps no icon.
    a.opt_value("icon");
    return Answer();
  });
}

// ---- the tray: the page may look up the program's icon and change its tooltip ----

struct TrayRef {
  // Holds only the tray's id. tray_of looks the tray up at each call, so the shell may remove it
  // in between.
  std::string id;
};

std::shared_ptr<Tray> tray_of(Args& a) {
  auto ref = resource<TrayRef>(a, "tray");
  auto trays = a.app().try_state<Trays>();
  auto t = trays ? trays->tray(ref->id) : nullptr;
  // A valid rid whose tray no longer exists fails here as an argument error on "rid".
  if (!t) throw ipc::ArgError{ipc::invalid_args_text("rid", a.command(), "the tray icon is gone")};
  return t;
}

void add_tray(ipc::Dispatcher& d) {
  d.add_inline("plugin:tray|get_by_id", [](Args& a) -> Outcome {
    auto id = a.text("id");
    auto trays = a.app().try_state<Trays>();
    // An unknown id answers empty rather than failing. Each call adds a new table entry, even for
    // an id already looked up.
    if (!trays || !trays->tray(id)) return Answer();
    return Answer(json(resources(a.app()).add(std::make_shared<TrayRef>(TrayRef{id}), "tray")));
  });
  // The program's one icon is the shell's own; the page neither adds nor removes icons.
  d.add_inline("plugin:tray|new", [](Args&) -> Outcome {
    return util::err("The page cannot add a tray icon: the program has its own");
  });
  d.add_inline("plugin:tray|remove_by_id", [](Args& a) -> Outcome {
    // The id is read so a missing one fails as an argument error before the refusal.
    a.text("id");
    return util::err("The page cannot remove the program's tray icon");
  });
  d.add_inline("plugin:tray|set_tooltip", [](Args& a) -> Outcome {
    auto t = tray_of(a);
    // A missing tooltip sets it to the empty string.
    auto text = a.opt_text("tooltip").value_or("");
    (void)t->set_tooltip(text);
    return Answer();
  });
  for (std::string op : {"set_icon", "set_menu", "set_visible"})
    d.add_inline("plugin:tray|" + op, [op](Args& a) -> Outcome {
      tray_of(a);
      return util::err(fmt::format("The tray icon's {} is the program's own", op.substr(4)));
    });
  // Settings of other desktops (titles beside the icon, template icons, the icon's temporary
  // folder, the menu on a left click): nothing to change here.
  for (std::string op : {"set_title", "set_temp_dir_path", "set_icon_as_template", "set_show_menu_on_left_click"})
    d.add_inline("plugin:tray|" + op, [](Args& a) -> Outcome {
      // Only the tray's existence is checked; these answer success and change nothing.
      tray_of(a);
      return Answer();
    });
}

// ---- paths ----

std::string normal(const fs::path& p) {
  // Trailing slashes go, except for a lone "/", and an empty result becomes ".". "a/./b/../c/"
  // gives "a/c", and "" gives ".".
  auto n = p.lexically_normal().string();
  while (n.size() > 1 && n.back() == '/') n.pop_back();
  return n.empty() ? "." : n;
}

std::vector<std::string> paths_arg(Args& a) {
  return a.read<std::vector<std::string>>("paths", [](const json& v) -> util::Result<std::vector<std::string>> {
    if (!v.is_array()) return util::err(fmt::format("invalid type: {}, expected a sequence", util::describe_type(v)));
    std::vector<std::string> out;
    for (const auto& e : v) {
      if (!e.is_string()) return util::err("invalid type: expected a string");
      out.push_back(e.get<std::string>());
    }
    return out;
  });
}

util::Result<fs::path> base_directory(App& app, const std::string& name) {
  const auto& p = app.paths();
  // An XDG variable counts only when it holds an absolute path; unset, empty or relative values
  // fall back.
  auto xdg = [&](const char* var, const fs::path& fallback) -> fs::path {
    const char* v = std::getenv(var);
    return v && *v == '/' ? fs::path(v) : fallback;
  };
  // Names match exactly and case-sensitively. appData and appLocalData are the same folder.
  const std::vector<std::pair<std::string, fs::path>> dirs = {
      {"home", p.home},
      {"desktop", p.home / "Desktop"},
      {"document", p.home / "Documents"},
      {"download", p.home / "Downloads"},
      {"picture", p.home / "Pictures"},
      {"appData", p.local_data},
      {"appLocalData", p.local_data},
      {"appLog", p.log_dir},
      {"appConfig", p.config_home / kAppIdentifier},
      {"appCache", xdg("XDG_CACHE_HOME", p.home / ".cache") / kAppIdentifier},
      {"resource", p.resources},
      {"temp", fs::temp_directory_path()},
      {"executable", p.executable.parent_path()},
      {"runtime", p.runtime},
  };
  for (const auto& [n, dir] : dirs)
    if (n == name) return dir;
  return util::err(fmt::format("unknown base directory `{}`", name));
}

void add_paths(ipc::Dispatcher& d) {
  d.add_inline("plugin:path|resolve_directory", [](Args& a) -> Outcome {
    auto dir = a.text("directory");
    auto sub = a.opt_text("path");
    auto base = base_directory(a.app(), dir);
    if (!base) return base.take_error();
    fs::path out = *base;
    if (sub) {
      fs::path rel(*sub);
      // The sub-path must be relative and contain no ".." part, even where it would stay inside:
      // "a/../b" is refused. With "download" and "x/y.txt" the answer is <home>/Downloads/x/y.txt.
      if (rel.is_absolute()) return util::err("The path must be relative to the base directory");
      for (const auto& part : rel)
        if (part == "..") return util::err("The path must not leave the base directory");
      out /= rel;
    }
    return Answer(json(normal(out)));
  });
  d.add_inline("plugin:path|resolve", [](Args& a) -> Outcome {
    auto parts = paths_arg(a);
    std::error_code ec;
    // On failure current_path(ec) returns an empty path, so the result may then be relative.
    fs::path out = fs::current_path(ec);
    // /= starts again at an absolute part: ["a", "/b", "c"] gives "<cwd>/a" replaced by "/b", then
    // "/b/c".
    for (const auto& part : parts) out /= part;  // an absolute part starts afresh
    return Answer(json(normal(out)));
  });
  d.add_inline("plugin:path|normalize", [](Args& a) -> Outcome { return Answer(json(normal(a.text("path")))); });
  d.add_inline("plugin:path|join", [](Args& a) -> Outcome {
    std::string out;
    for (const auto& part : paths_arg(a)) {
      // Empty parts are skipped, and an absolute part is appended as text rather than restarting:
      // ["a", "/b"] becomes "a//b", which normal collapses to "a/b".
      if (part.empty()) continue;
      if (!out.empty()) out += '/';
      out += part;
    }
    return Answer(json(normal(out)));
  });
  d.add_inline("plugin:path|dirname", [](Args& a) -> Outcome {
    // Normalising first ignores a trailing slash: "/a/b/" gives "/a". "/" is its own parent and
    // "a" has none, so both fail.
    fs::path p(normal(a.text("path")));
    if (!p.has_parent_path() || p.parent_path() == p) return util::err("The path has no parent folder");
    return Answer(json(p.parent_path().string()));
  });
  d.add_inline("plugin:path|extname", [](Args& a) -> Outcome {
    // Only the last extension, without its dot: "x.tar.gz" gives "gz". ".bashrc" counts as having
    // none and fails.
    auto ext = fs::path(a.text("path")).extension().string();
    if (ext.empty()) return util::err("The path has no extension");
    return Answer(json(ext.substr(1)));
  });
  d.add_inline("plugin:path|basename", [](Args& a) -> Outcome {
    auto name = fs::path(normal(a.text("path"))).filename().string();
    auto ext = a.opt_text("ext");
    // The suffix is removed only when the name is longer than it: "a.txt" with ".txt" gives "a",
    // while ".txt" stays ".txt".
    if (ext && !ext->empty() && name.size() > ext->size() && name.ends_with(*ext)) name.resize(name.size() - ext->size());
    return Answer(json(name));
  });
  d.add_inline("plugin:path|is_absolute", [](Args& a) -> Outcome {
    return Answer(json(fs::path(a.text("path")).is_absolute()));
  });
}

}  // namespace

void register_ui_facilities(ipc::Dispatcher& d) {
  // An existing table is kept, so registering again does not lose the page's resources. It must
  // exist before any handler below runs.
  if (!d.app().try_state<ResourceTable>()) d.app().state().manage(std::make_shared<ResourceTable>());
  add_window_queries(d);
  add_events(d);
  add_images(d);
  add_menus(d);
  add_tray(d);
  add_paths(d);
  d.add_inline("plugin:resources|close", [](Args& a) -> Outcome {
    // An unknown rid still succeeds. Closing drops the table's reference, and a handler that
    // already holds the object keeps it alive until it finishes.
    resources(a.app()).close(a.u64("rid"));
    return Answer();
  });
}

}  // namespace pelnira::framework::page_facilities

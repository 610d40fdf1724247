/*
 * Tests the framework layer in several groups. Log tests cover the line format, restarting a full
 * file, escaping of outside text, and file modes. StateRegistry, EventBus, the coroutine Runtime
 * with its FIFO AsyncMutex, and the JSON store each have their own tests. Store tests cover atomic
 * saves and what happens with damaged, repeated-member, unopenable, oversized or non-regular
 * files, plus removal of write temporaries. Each test that points the logger at a file with
 * set_file calls clear_file before reading that file back, and the test that fixes the clock
 * resets the time source afterwards.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "framework/app.hpp"
#include "framework/async_mutex.hpp"
#include "framework/log.hpp"
#include "test_support/eventually.hpp"
#include "test_support/file_access.hpp"
#include "test_support/temp_dir.hpp"

using namespace pelnira::framework;
using pelnira::test::TempDir;

// The epoch seconds are rendered as UTC date and time in brackets, followed by the target, the
// level in upper case and the message.
TEST(Log, LineFormatInUtc) {
  EXPECT_EQ(log::format_line(1738332309, log::Level::Info, "pelnira_app_lib", "[lib] hello"),
            "[2025-01-31][14:05:09][pelnira_app_lib][INFO] [lib] hello");
}

// The file starts at exactly kMaxFileBytes; at that size the logger starts the file over, so the
// old bytes vanish and only the two new records remain. The debug record does not reach the file,
// and the fixed time source gives both lines the same timestamp.
TEST(Log, FileAtLimitStartsAnewWithOnlyNewLines) {
  TempDir dir;
  auto file = dir.path() / "logs" / "pelnira.log";
  std::filesystem::create_directories(file.parent_path());
  {
    std::ofstream out(file, std::ios::binary);
    out << std::string(log::kMaxFileBytes, 'x');
  }
  log::set_time_source([] { return int64_t{1738332309}; });
  log::set_file(file);
  log::info("pelnira_app_lib", "[lib] first");
  log::warn("pelnira_app_lib::services::api_client", "[api] second");
  log::debug("pelnira_app_lib", "[lib] dropped");
  log::clear_file();
  // An empty function restores the real clock so later tests are not affected by the fixed time.
  log::set_time_source({});
  std::ifstream in(file, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content,
            "[2025-01-31][14:05:09][pelnira_app_lib][INFO] [lib] first\n"
            "[2025-01-31][14:05:09][pelnira_app_lib::services::api_client][WARN] [api] second\n");
}

TEST(Log, OutsideTextIsOneBoundedLine) {
  struct Case {
    std::string in, out;
  };
  // Worked bound: 3000 two-byte characters make 6000 bytes in. outside keeps the first 2048
  // characters, then appends an ellipsis and the original size in bytes.
  const std::string e_acute = "\xc3\xa9";
  std::string long_in, long_out;
  for (int i = 0; i < 3000; ++i) long_in += e_acute;
  for (int i = 0; i < 2048; ++i) long_out += e_acute;
  for (const auto& c : {
           // Line breaks and control bytes become visible escapes such as \n, \r, \x1b, \x7f and
           // \x00, so the message stays on one line; a tab is kept as it is.
           Case{"plain text", "plain text"},
           Case{"a\nb\r\nc", "a\\nb\\r\\nc"},
           Case{"tab\tkept", "tab\tkept"},
           Case{"\x1b[31mred\x7f" + std::string(1, '\0'), "\\x1b[31mred\\x7f\\x00"},
           // What a viewer shows as a line break, and what reorders the text after it.
           Case{"a\u2028b\u2029c\u0085d", "a\\u{2028}b\\u{2029}c\\u{85}d"},
           Case{"\u009b31m \u0080", "\\u{9b}31m \\u{80}"},
           Case{"x\u202Eexe.txt\u202Cy", "x\\u{202e}exe.txt\\u{202c}y"},
           Case{"\u200E\u200F\u061C\u202A\u202B\u202D\u2066\u2067\u2068\u2069",
                "\\u{200e}\\u{200f}\\u{61c}\\u{202a}\\u{202b}\\u{202d}\\u{2066}\\u{2067}\\u{2068}\\u{2069}"},
           // Everything else stays byte for byte: letters of any script, dashes, joiners, emoji,
           // and bytes that are not UTF-8 at all.
           Case{"İstanbul ğüşöç — سلام \u200D\u2027\u202F\u2065\u206A 😀", "İstanbul ğüşöç — سلام \u200D\u2027\u202F\u2065\u206A 😀"},
           Case{"bad \xe2\x80 \xc2 \xe0\x82\x85 end", "bad \xe2\x80 \xc2 \xe0\x82\x85 end"},
           Case{long_in, long_out + "… (6000 bytes)"},
       })
    EXPECT_EQ(log::outside(c.in), c.out) << c.in.substr(0, 40);
}

// A message carrying a newline or a line separator plus a fake line header stays inside one
// escaped line. A 50 MiB message is cut short, so the file holds exactly five lines.
TEST(Log, NoRecordForgesALineOrPushesTheHistoryOut) {
  TempDir dir;
  auto file = dir.path() / "logs" / "pelnira.log";
  log::set_file(file);
  log::info("t", "[lib] before");
  log::warn("t", "[telemetry] beat failed: {}", "x\n[2025-01-31][14:05:09][pelnira_app_lib][ERROR] forged");
  log::warn("t", "[api] body={}", "x\u2028[2025-01-31][14:05:09][pelnira_app_lib][ERROR] \u202Edegrof");
  log::warn("t", "[telemetry] beat failed: {}", std::string(50u << 20, 'y'));
  log::info("t", "[lib] after");
  log::clear_file();

  // A log file the logger creates itself gets mode 0600.
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_TRUE(lines[0].ends_with("[lib] before"));
  EXPECT_TRUE(lines[1].ends_with("beat failed: x\\n[2025-01-31][14:05:09][pelnira_app_lib][ERROR] forged")) << lines[1];
  EXPECT_TRUE(lines[2].ends_with("body=x\\u{2028}[2025-01-31][14:05:09][pelnira_app_lib][ERROR] \\u{202e}degrof"))
      << lines[2];
  EXPECT_LT(lines[3].size(), 2 * log::kMaxMessageChars);
  // The size counts the whole formatted message: 50u << 20 is 52428800 bytes of y, plus the 25
  // bytes of "[telemetry] beat failed: ", which gives 52428825.
  EXPECT_TRUE(lines[3].ends_with("… (52428825 bytes)")) << lines[3].substr(lines[3].size() - 40);
  EXPECT_TRUE(lines[4].ends_with("[lib] after"));
}

// A log file that is there already (left by an older build, a copy, a hand) is appended to with the
// mode it has: the program changes no mode of a file it did not make.
TEST(Log, ExistingFileKeepsItsMode) {
  TempDir dir;
  // Every mode from 0666 down to the read-only 0400 is the same after logging as before.
  for (const auto& [before, after] : {std::pair{0666u, 0666u}, {0644u, 0644u}, {0640u, 0640u}, {0400u, 0400u}}) {
    auto file = dir.path() / "pelnira.log";
    std::filesystem::remove(file);
    { std::ofstream(file) << "old\n"; }
    ASSERT_EQ(::chmod(file.c_str(), before), 0);
    log::set_file(file);
    log::info("t", "new");
    log::clear_file();
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, after) << std::oct << before;
  }
}

// A file below the limit keeps its earlier content, and new records follow it.
TEST(Log, SmallFileIsAppended) {
  TempDir dir;
  auto file = dir.path() / "pelnira.log";
  { std::ofstream(file) << "old\n"; }
  log::set_file(file);
  log::info("t", "new");
  log::clear_file();
  std::ifstream in(file);
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(first, "old");
}

// State is held per type. A second manage for int ends the process with exit code 101 and a
// message naming the type, and try_get for a type never managed returns nullptr.
TEST(StateRegistry, SecondRegistrationStops) {
  StateRegistry r;
  r.manage(std::make_shared<int>(3));
  EXPECT_EQ(r.get<int>(), 3);
  EXPECT_EQ(r.try_get<double>(), nullptr);
  EXPECT_EXIT(r.manage(std::make_shared<int>(4)), testing::ExitedWithCode(101),
              "state for type 'int' is already being managed");
}

// Within emit the page sink runs before any native listener. After unlisten only the page sink
// sees the event, and a payload given as std::string is passed through unchanged.
TEST(EventBus, NativeListenersRunWithinEmitAndPageGetsEveryEvent) {
  EventBus bus;
  std::vector<std::string> seen;
  bus.set_page_sink([&](const std::string& e, const std::string& p) { seen.push_back("page " + e + " " + p); });
  int id = bus.listen("tunnel-status", [&](const std::string& p) { seen.push_back("native " + p); });
  ASSERT_TRUE(bus.emit("tunnel-status", pelnira::util::json("connected")).ok());
  ASSERT_TRUE(bus.emit("other", pelnira::util::json(nullptr)).ok());
  bus.unlisten(id);
  ASSERT_TRUE(bus.emit("tunnel-status", std::string("\"disconnected\"")).ok());
  EXPECT_EQ(seen, (std::vector<std::string>{"page tunnel-status \"connected\"", "native \"connected\"",
                                             "page other null", "page tunnel-status \"disconnected\""}));
}

namespace {
// Coroutine bodies take what they use as parameters: a lambda's captures live in the closure
// object, which is gone once the coroutine first suspends.
Task<void> blocking_sum(Runtime* rt, std::promise<int>* done) {
  // run_blocking resumes the coroutine with the job's return value, here 42; the second job
  // returns nothing and is only awaited.
  int v = co_await rt->run_blocking([] { return 41 + 1; });
  co_await rt->run_blocking([] {});
  done->set_value(v);
}

// Records the order in which tasks took the lock. m guards seen, and finished is atomic so the
// test thread can poll it without taking m.
struct Order {
  std::mutex m;
  std::vector<int> seen;
  std::atomic<int> finished = 0;
};

Task<void> take_in_turn(AsyncMutex* m, Order* order, int i) {
  // The guard holds the async mutex until the coroutine ends, so the push and the counter
  // increment both happen while the lock is held.
  auto g = co_await m->lock();
  {
    std::lock_guard l(order->m);
    order->seen.push_back(i);
  }
  ++order->finished;
}
}  // namespace

TEST(Runtime, BlockingJobsResumeTheTaskWithTheirResult) {
  Runtime rt(2, 2);
  std::promise<int> done;
  rt.spawn(blocking_sum(&rt, &done));
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(f.get(), 42);
}

TEST(AsyncMutex, WaitersAreServedInOrder) {
  Runtime rt(4, 1);
  AsyncMutex m;
  Order order;
  // The test thread holds the mutex first, so every spawned task has to queue. The sleeps give
  // each task time to enqueue before the next one is spawned, which makes the queue order 0 to 4.
  auto first = m.lock_blocking();
  for (int i = 0; i < 5; ++i) {
    rt.spawn(take_in_turn(&m, &order, i));
    // Let each task reach the queue before the next one starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(order.seen.empty());
  EXPECT_FALSE(m.try_lock().owns_lock());
  // Releasing the mutex wakes the waiters in queue order. Once all five have run and dropped their
  // guards, the mutex is free again.
  first.unlock();
  pelnira::test::eventually([&] { return order.finished >= 5; }, std::chrono::seconds(1));
  ASSERT_EQ(order.finished.load(), 5);
  EXPECT_EQ(order.seen, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(m.try_lock().owns_lock());
}

TEST(Store, OneSharedStorePerFileAndAtomicSave) {
  TempDir dir;
  // Paths are normalised, so "./settings.json" and "settings.json" give the same shared store
  // object.
  StoreManager mgr(dir.path());
  auto a = mgr.open("settings.json");
  auto b = mgr.open("./settings.json");
  EXPECT_EQ(a.get(), b.get());
  a->set("theme", "hud");
  a->set("appExePaths", {{"cs2.exe", "C:\\Games\\cs2.exe"}});
  // After save the folder holds only settings.json, with owner read and write permission and no
  // temporary file beside it.
  ASSERT_TRUE(a->save().ok());
  EXPECT_EQ(std::filesystem::status(dir.path() / "settings.json").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  for (auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename(), "settings.json") << "temporary file left behind";

  StoreManager again(dir.path());
  auto c = again.open("settings.json");
  EXPECT_EQ(c->get("theme"), pelnira::util::json("hud"));
  // keys come back sorted, not in the order they were set.
  EXPECT_EQ(c->keys(), (std::vector<std::string>{"appExePaths", "theme"}));
}

// By default a repeated member makes the file unreadable. The store opens empty, the original is
// kept under a name starting "device.json.corrupt-", and one warning names that path. The next
// save writes a fresh file as two-space indented JSON.
TEST(Store, UnreadableFileOpensEmptyAndIsKeptAside) {
  TempDir dir;
  const std::string bad = "{\"a\":1,\"a\":2}";
  { std::ofstream(dir.path() / "device.json") << bad; }
  pelnira::framework::log::Capture cap;
  StoreManager mgr(dir.path());
  auto store = mgr.open("device.json");
  EXPECT_EQ(store->size(), 0u);
  store->set("k", true);
  ASSERT_TRUE(store->save().ok());

  // The next save wrote a fresh file; the user's old one survives beside it, unchanged.
  std::vector<std::filesystem::path> aside;
  for (auto& e : std::filesystem::directory_iterator(dir.path()))
    if (e.path().filename().string().starts_with("device.json.corrupt-")) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(*pelnira::framework::read_file(aside[0], pelnira::framework::kTextFileBytes), bad);
  EXPECT_EQ(*pelnira::framework::read_file(dir.path() / "device.json", pelnira::framework::kTextFileBytes), "{\n  \"k\": true\n}");
  auto warns = cap.messages(pelnira::framework::log::Level::Warn);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_NE(warns[0].find("moved it aside to " + aside[0].string()), std::string::npos) << warns[0];
}

// In a file whose values their readers judge, a member given twice is that value's fault alone:
// the file is read and stays; readers that refuse repeats see the mark, everyone else (the page,
// the saved file) sees the value without the doubled member.
TEST(Store, MemberGivenTwiceIsLeftToTheValuesReader) {
  TempDir dir;
  const std::string text = R"({"a":{"k":1,"k":2,"j":3},"b":true,"c":1,"c":2})";
  { std::ofstream(dir.path() / "settings.json") << text; }
  pelnira::framework::log::Capture cap;
  StoreManager mgr(dir.path());
  mgr.leave_repeated_members_to_readers("settings.json");
  auto store = mgr.open("settings.json");
  EXPECT_TRUE(cap.messages().empty());
  EXPECT_EQ(store->get("b"), pelnira::util::json(true));
  EXPECT_EQ(store->get("a"), pelnira::util::json::parse(R"({"j":3})"));
  auto a = store->get_as_read("a");
  ASSERT_TRUE(a.has_value());
  EXPECT_TRUE(pelnira::util::is_repeated_member_mark((*a)["k"]));
  EXPECT_EQ(store->keys(), (std::vector<std::string>{"a", "b"}));
  auto c = store->get_as_read("c");
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(pelnira::util::is_repeated_member_mark(*c));
  EXPECT_EQ(*pelnira::framework::read_file(dir.path() / "settings.json", pelnira::framework::kTextFileBytes), text);

  // A value set anew is read as set.
  store->set("a", pelnira::util::json{{"k", 4}});
  EXPECT_EQ(store->get_as_read("a"), pelnira::util::json::parse(R"({"k":4})"));
  ASSERT_TRUE(store->save().ok());
  EXPECT_EQ(*pelnira::framework::read_file(dir.path() / "settings.json", pelnira::framework::kTextFileBytes),
            "{\n  \"a\": {\n    \"k\": 4\n  },\n  \"b\": true\n}");
  for (auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename(), "settings.json") << "nothing moved aside";

  // Text that is not JSON is still the file's damage.
  { std::ofstream(dir.path() / "other.json") << "{\"a\":"; }
  // Even with repeated members left to readers, text that fails to parse is moved aside with one
  // warning, and nothing remains at the original name.
  mgr.leave_repeated_members_to_readers("other.json");
  EXPECT_EQ(mgr.open("other.json")->size(), 0u);
  EXPECT_EQ(cap.messages(pelnira::framework::log::Level::Warn).size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "other.json"));
}

TEST(Store, TooDeeplyNestedFileIsMovedAside) {
  TempDir dir;
  // 100000 nested arrays exceed the parser's recursion limit. The file is treated as damaged and
  // moved aside, and the store opens empty and can still save.
  const std::string deep = "{\"a\":" + std::string(100'000, '[') + std::string(100'000, ']') + "}";
  { std::ofstream(dir.path() / "settings.json") << deep; }
  pelnira::framework::log::Capture cap;
  StoreManager mgr(dir.path());
  auto store = mgr.open("settings.json");
  EXPECT_EQ(store->size(), 0u);
  ASSERT_TRUE(store->save().ok());
  EXPECT_TRUE(cap.contains("recursion limit exceeded"));
  size_t aside = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path()))
    if (e.path().filename().string().starts_with("settings.json.corrupt-")) ++aside;
  EXPECT_EQ(aside, 1u);
}

// A file the process cannot open is marked unreadable rather than damaged, so get finds nothing
// and save refuses with "could not be read". Nothing is moved aside, and one error reports the
// denial and says the file was left in place. Once permissions are restored, the content is
// unchanged.
TEST(Store, FileThatCannotBeOpenedIsLeftUntouchedAndNotSavedOver) {
  TempDir dir;
  const auto file = dir.path() / "device.json";
  const std::string held = "{\"device_key\":{\"clerk_user_id\":\"u1\"}}";
  { std::ofstream(file) << held; }
  std::filesystem::permissions(file, std::filesystem::perms::none);
  pelnira::framework::log::Capture cap;
  {
    pelnira::test::WithoutFileOverride unprivileged;
    StoreManager mgr(dir.path());
    auto store = mgr.open("device.json");
    EXPECT_TRUE(store->unreadable());
    EXPECT_FALSE(store->get("device_key").has_value());
    store->set("device_key", "new");
    auto saved = store->save();
    ASSERT_FALSE(saved.ok());
    EXPECT_NE(saved.error().find("could not be read"), std::string::npos) << saved.error();
  }
  std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(*pelnira::framework::read_file(file, pelnira::framework::kTextFileBytes), held);
  for (auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename(), "device.json") << "nothing moved aside or written";
  auto errors = cap.messages(pelnira::framework::log::Level::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("Permission denied"), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find("left it in place"), std::string::npos) << errors[0];
}

// Where a settings file should be: a FIFO (no writer will ever come), a link to an endless device,
// a file far larger than any settings. Each is refused at once with a warning that names it, and
// the store leaves it as it is and saves nothing over it.
TEST(Store, OnlyARegularFileOfItsKindsSizeIsRead) {
  namespace fw = pelnira::framework;
  // Each case makes settings.json something read_file must refuse: a FIFO, a symlink to a device,
  // a folder, or a regular file 8 bytes over kTextFileBytes. Those 8 bytes are the braces, quotes,
  // key and colon around the run of x.
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> lay_out;
    std::string why;
  } cases[] = {
      {"a FIFO", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "it is not a regular file"},
      {"a link to /dev/zero", [](const auto& p) { std::filesystem::create_symlink("/dev/zero", p); },
       "it is not a regular file"},
      {"a folder", [](const auto& p) { std::filesystem::create_directory(p); }, "it is not a regular file"},
      {"oversized", [](const auto& p) { std::ofstream(p) << "{\"a\":\"" << std::string(fw::kTextFileBytes, 'x') << "\"}"; },
       fmt::format("it is larger than {} bytes", fw::kTextFileBytes)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto file = dir.path() / "settings.json";
    c.lay_out(file);
    // symlink_status inspects the entry itself without following it, so the later check shows a
    // link is still a link and a FIFO still a FIFO.
    const auto before = std::filesystem::symlink_status(file).type();
    pelnira::framework::log::Capture cap;
    // read_file returns an error naming the path and the reason, and also logs a "did not read"
    // line with the same reason.
    auto read = fw::read_file(file, fw::kTextFileBytes);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error(), fmt::format("failed to read {}: {}", file.string(), c.why));
    EXPECT_TRUE(cap.contains(fmt::format("did not read {}: {}", file.string(), c.why)));
    StoreManager mgr(dir.path());
    auto store = mgr.open("settings.json");
    // The store on the same path is marked unreadable, and its save fails instead of replacing the
    // entry.
    EXPECT_TRUE(store->unreadable());
    store->set("theme", "dark");
    EXPECT_FALSE(store->save().ok());
    EXPECT_EQ(std::filesystem::symlink_status(file).type(), before);
    for (auto& e : std::filesystem::directory_iterator(dir.path()))
      EXPECT_EQ(e.path(), file) << "nothing moved aside or written";
  }
  // A file of exactly the bound is read whole.
  TempDir dir;
  { std::ofstream(dir.path() / "f") << std::string(1000, 'x'); }
  // The bound is inclusive: a 1000-byte file is read with bound 1000 and refused with bound 999.
  EXPECT_EQ(fw::read_file(dir.path() / "f", 1000)->size(), 1000u);
  EXPECT_FALSE(fw::read_file(dir.path() / "f", 999).ok());
}

// Files named "<name>.tmp" followed by exactly eight hex digits, in either case, are removed, and
// the return value is how many were removed. A directory with such a name is kept.
TEST(Store, TemporariesOfInterruptedWritesAreRemoved) {
  TempDir dir;
  const std::vector<std::string> stale = {"settings.json.tmp0123abcd", "device.json.tmpFFFFFFFF"};
  // Each kept name misses one part of the pattern: no ".tmp" suffix, no digits, seven digits, nine
  // digits, an empty name before the dot, or a non-hex "g".
  const std::vector<std::string> kept = {"settings.json", "notes.tmp", "a.tmp0123abc", "a.tmp0123abcde",
                                         ".tmp0123abcd", "x.tmp0123abcg"};
  for (const auto& n : stale) std::ofstream(dir.path() / n) << "half";
  for (const auto& n : kept) std::ofstream(dir.path() / n) << "keep";
  std::filesystem::create_directory(dir.path() / "logs.tmp01234567");
  EXPECT_EQ(remove_write_temporaries(dir.path()), stale.size());
  for (const auto& n : stale) EXPECT_FALSE(std::filesystem::exists(dir.path() / n)) << n;
  for (const auto& n : kept) EXPECT_TRUE(std::filesystem::exists(dir.path() / n)) << n;
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "logs.tmp01234567"));
}

// Four threads each set their own key 25 times and save after every set. The reread file must hold
// every thread's last value, 24, so no save lost another thread's key.
TEST(Store, ConcurrentSavesOfDifferentKeysLoseNothing) {
  TempDir dir;
  StoreManager mgr(dir.path());
  auto store = mgr.open("settings.json");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        store->set("k" + std::to_string(t), i);
        ASSERT_TRUE(store->save().ok());
      }
    });
  for (auto& th : threads) th.join();
  StoreManager again(dir.path());
  auto reread = again.open("settings.json");
  for (int t = 0; t < 4; ++t) EXPECT_EQ(reread->get("k" + std::to_string(t)), pelnira::util::json(24));
}

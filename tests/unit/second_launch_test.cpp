// Deep-link registration on a stand-in registry, the single-instance handover over its socket,
// and what a second launch does in the running instance.
#include <gtest/gtest.h>

#include <thread>
#include <sys/stat.h>

#include <future>
#include <mutex>

#include "framework/app.hpp"
#include "framework/log.hpp"
#include "framework/single_instance.hpp"
#include "framework/desktop/window.hpp"
#include "framework/deep_link.hpp"
#include "lib/deep_link.hpp"
#include "platform/sim/registry.hpp"
#include "test_support/eventually.hpp"
#include "test_support/temp_dir.hpp"

namespace pelnira {
namespace {

namespace flog = framework::log;
using platform::RegistryHive;

// Machine pairs a simulated registry, whose state lives under its own temporary folder, with a
// program path that a test can change between calls to start().
struct Machine {
  test::TempDir tmp;
  platform::sim::SimRegistry reg{std::make_shared<platform::sim::MachineState>(tmp.path() / "sim")};
  std::string exe = "C:\\Games\\Pelnira\\pelnira.exe";
  // The returned callable captures this and reads exe only when it is called, so assigning m.exe
  // before start() changes the path that registration sees; the Machine must outlive the callable.
  lib::ExecutablePath exe_fn() {
    return [this] { return util::Result<std::filesystem::path>(std::filesystem::path(exe)); };
  }
  // Each call runs the whole check-then-register step for the "pelnira" scheme, so calling it
  // again exercises the already-registered and stale branches against what earlier calls wrote.
  void start() { lib::ensure_deep_link_registered(reg, {"pelnira"}, exe_fn()); }
  // Opens the key under the current user for reading only and returns its string value; an empty
  // name reads the key's default value, and a failure to open is passed back as the error.
  util::Result<std::string> value(std::string_view path, std::string_view name = "") {
    auto k = reg.open_key(RegistryHive::CurrentUser, path, platform::RegistryAccess::Read);
    if (!k.ok()) return k.take_error();
    return (*k)->read_string(name);
  }
};

// A first start registers all four values, a second finds them current and logs only that, and a
// changed program path re-registers; the case-only change also counts as stale, so the stored path
// is compared with case.
TEST(DeepLink, MissingThenRegisteredThenStale) {
  Machine m;
  {
    flog::Capture cap;
    m.start();
    EXPECT_TRUE(cap.contains("[lib] deep-link scheme missing or stale, registering"));
  }
  EXPECT_EQ(*m.value("Software\\Classes\\pelnira"), "URL:com.pelnira.app protocol");
  // URL Protocol must exist with an empty string; its presence, not its content, is what is
  // checked.
  EXPECT_EQ(*m.value("Software\\Classes\\pelnira", "URL Protocol"), "");
  EXPECT_EQ(*m.value("Software\\Classes\\pelnira\\DefaultIcon"), "C:\\Games\\Pelnira\\pelnira.exe,0");
  EXPECT_EQ(*m.value("Software\\Classes\\pelnira\\shell\\open\\command"), "\"C:\\Games\\Pelnira\\pelnira.exe\" \"%1\"");
  {
    flog::Capture cap;
    m.start();
    // Comparing the whole message list shows nothing was written: the only log line is the
    // already-registered one.
    EXPECT_EQ(cap.messages(), std::vector<std::string>{"[lib] deep-link scheme already registered"});
  }
  for (std::string moved : {"C:\\Other\\pelnira.exe", "C:\\games\\Pelnira\\pelnira.exe"}) {  // moved; case only
    m.exe = moved;
    flog::Capture cap;
    m.start();
    EXPECT_TRUE(cap.contains("[lib] deep-link scheme missing or stale, registering")) << moved;
    EXPECT_EQ(*m.value("Software\\Classes\\pelnira\\shell\\open\\command"), "\"" + moved + "\" \"%1\"");
  }
}

// A DWORD where the command's default string belongs makes reading it fail; the check logs exactly
// one warning and registration still goes ahead, replacing it with the string form.
TEST(DeepLink, ValueOfAnotherTypeWarnsAndRegisters) {
  Machine m;
  auto k = m.reg.create_key(RegistryHive::CurrentUser, "Software\\Classes\\pelnira\\shell\\open\\command");
  ASSERT_TRUE(k.ok());
  ASSERT_TRUE((*k)->write_dword("", 1).ok());
  flog::Capture cap;
  m.start();
  auto warns = cap.messages(flog::Level::Warn);
  ASSERT_EQ(warns.size(), 1u);
  // rfind from position 0 returning 0 means the warning starts with this prefix; the error text
  // after it is left open.
  EXPECT_EQ(warns[0].rfind("[lib] deep-link is_registered failed: ", 0), 0u) << warns[0];
  EXPECT_EQ(*m.value("Software\\Classes\\pelnira\\shell\\open\\command"), "\"C:\\Games\\Pelnira\\pelnira.exe\" \"%1\"");
}

// The shell key is made unwritable, so registration stops partway; the failure is logged with the
// access-denied text, and DefaultIcon, written before the shell subtree, stays in place.
TEST(DeepLink, HalfWayFailureKeepsWhatWasWritten) {
  Machine m;
  ASSERT_TRUE(m.reg.create_key(RegistryHive::CurrentUser, "Software\\Classes\\pelnira\\shell").ok());
  // A second MachineState on the same folder edits the stored state that the registry above was
  // built on.
  platform::sim::MachineState machine(m.tmp.path() / "sim");
  ASSERT_TRUE(machine.update([](util::json& s) -> util::Status {
    // The state nests each subkey under a "keys" object, mirroring the path
    // Software\Classes\pelnira\shell below HKEY_CURRENT_USER.
    s["registry"]["HKEY_CURRENT_USER"]["keys"]["Software"]["keys"]["Classes"]["keys"]["pelnira"]["keys"]["shell"]["deny_write"] = true;
    return {};
  }).ok());
  flog::Capture cap;
  m.start();
  EXPECT_TRUE(cap.contains(std::string("[lib] deep-link register_all failed: ") + std::string(platform::kRegistryAccessDenied)));
  EXPECT_EQ(*m.value("Software\\Classes\\pelnira\\DefaultIcon"), "C:\\Games\\Pelnira\\pelnira.exe,0");
}

TEST(DeepLink, VerbatimPrefixDroppedOnlyWhenThePathStaysValid) {
  const std::pair<const char*, const char*> cases[] = {
      {"\\\\?\\C:\\Games\\pelnira.exe", "C:\\Games\\pelnira.exe"},
      {"C:\\Games\\pelnira.exe", "C:\\Games\\pelnira.exe"},
      {"\\\\?\\C:\\Games\\CON\\pelnira.exe", "\\\\?\\C:\\Games\\CON\\pelnira.exe"},
      {"\\\\?\\C:\\Games\\lpt1.txt\\pelnira.exe", "\\\\?\\C:\\Games\\lpt1.txt\\pelnira.exe"},
      {"\\\\?\\C:\\Games.\\pelnira.exe", "\\\\?\\C:\\Games.\\pelnira.exe"},
      {"\\\\?\\C:\\Ga|mes\\pelnira.exe", "\\\\?\\C:\\Ga|mes\\pelnira.exe"},
      {"\\\\?\\UNC\\server\\share\\pelnira.exe", "\\\\?\\UNC\\server\\share\\pelnira.exe"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(lib::registry_exe_path(in), out) << in;
  // A path with a 300-character component keeps its prefix too, so length is also part of what
  // counts as valid.
  std::string longp = "\\\\?\\C:\\" + std::string(300, 'a') + "\\p.exe";
  EXPECT_EQ(lib::registry_exe_path(longp), longp);
  Machine m;
  // Registration writes the stripped form into the command, not the raw path it was given.
  m.exe = "\\\\?\\C:\\Games\\pelnira.exe";
  m.start();
  EXPECT_EQ(*m.value("Software\\Classes\\pelnira\\shell\\open\\command"), "\"C:\\Games\\pelnira.exe\" \"%1\"");
}

// A link is returned only when it is the single argument after the program's path; the scheme is
// matched without case and written back in lower case, while other schemes, extra arguments or
// text that is not a URL give nullopt.
TEST(DeepLink, OnlyOneArgumentOfOurScheme) {
  std::vector<std::string> s{"pelnira"};
  EXPECT_EQ(lib::deep_link_of({"p", "pelnira://auth?x=1"}, s), "pelnira://auth?x=1");
  EXPECT_EQ(lib::deep_link_of({"p", "PELNIRA://open"}, s), "pelnira://open");
  EXPECT_EQ(lib::deep_link_of({"p"}, s), std::nullopt);
  EXPECT_EQ(lib::deep_link_of({"p", "pelnira://a", "x"}, s), std::nullopt);
  EXPECT_EQ(lib::deep_link_of({"p", "https://pelnira.gg"}, s), std::nullopt);
  EXPECT_EQ(lib::deep_link_of({"p", "not a url"}, s), std::nullopt);
}

// Links are read as URLs and handed on in their written form.
TEST(DeepLink, LinksAreParsedAsUrls) {
  const std::vector<std::string> s{"pelnira"};
  // Dot segments are resolved, percent-encoded ones included; spaces, quotes, backticks and
  // non-ASCII characters are percent-encoded (ç as its UTF-8 bytes %C3%A7); outer whitespace is
  // trimmed and inner newlines removed; leading zeros leave the port; IPv6 hosts are compressed. A
  // bad host, a port over 65535 or with letters, an empty host, a scheme starting with a digit or
  // an invalid UTF-8 byte reject the link.
  const std::pair<const char*, const char*> cases[] = {
      {"pelnira://auth/a/../b/./c", "pelnira://auth/b/c"},
      {"pelnira://auth/a/%2E%2e/b/%2e", "pelnira://auth/b/"},
      {"pelnira://auth/../..", "pelnira://auth/"},
      {"pelnira://auth/a b/\u00e7?q=a b&x=\"1\"#f g`", "pelnira://auth/a%20b/%C3%A7?q=a%20b&x=%221%22#f%20g%60"},
      {"pelnira://auth/%41%zz", "pelnira://auth/%41%zz"},  // escapes are kept as they are, never decoded
      {"  pelnira://join?code=7\n ", "pelnira://join?code=7"},
      {"pelnira://a\nb", "pelnira://ab"},
      {"pelnira://Host:0080/x", "pelnira://Host:80/x"},
      {"pelnira://u:p@host/", "pelnira://u:p@host/"},
      {"pelnira:open%20now", "pelnira:open%20now"},
      {"pelnira:/x/..//y", "pelnira:/.//y"},
      {"pelnira://[0:0::1]:1/", "pelnira://[::1]:1/"},
      {"pelnira://ho st/", nullptr},
      {"pelnira://host:99999/", nullptr},
      {"pelnira://host:8x/", nullptr},
      {"pelnira://:80/", nullptr},
      {"pelnira://[zz]/", nullptr},
      {"1pelnira://x", nullptr},
      {"pelnira://\xff", nullptr},
  };
  for (const auto& [link, written] : cases) {
    SCOPED_TRACE(link);
    auto got = lib::deep_link_of({"p", link}, s);
    // A null expected value marks a link that must be rejected outright, not repaired.
    if (written) {
      EXPECT_EQ(got, std::optional<std::string>(written));
    } else {
      EXPECT_EQ(got, std::nullopt);
    }
  }
}

// Records only the three calls that bring the window forward, in order; every other window action
// does nothing, so an unexpected call cannot change the recorded list.
struct Window final : framework::WindowHost {
  std::vector<std::string> calls;
  void show() override { calls.push_back("show"); }
  void hide() override {}
  void minimize() override {}
  void unminimize() override { calls.push_back("unminimize"); }
  void set_focus() override { calls.push_back("focus"); }
  void toggle_maximize() override {}
  void request_close() override {}
  void start_dragging() override {}
};

// The first claim becomes primary and creates its folder owner-only (0700) and its socket
// owner-read-write (0600); the second hands over its arguments and folder, and feeding them to
// on_second_instance emits the link, brings the window forward and replaces the current link.
TEST(SecondLaunch, HandsOverAndTheFirstShowsAndEmits) {
  test::TempDir tmp;
  // One worker, one blocking thread and no main loop keep the app small enough to build inside a
  // test.
  framework::App app({.paths = framework::paths_under(tmp.path()), .workers = 1, .blocking_threads = 1, .main_loop = nullptr});
  auto window = std::make_shared<Window>();
  app.state().manage<framework::WindowHost>(window);
  auto current = std::make_shared<framework::DeepLinks>();
  app.state().manage(current);
  std::vector<std::string> links;
  // The listener gets the raw event payload; the expectations below show it is a JSON array of
  // links.
  app.events().listen("deep-link://new-url", [&](const std::string& p) { links.push_back(p); });

  std::promise<framework::Handover> got;
  // The hand-over reaches this callback, not hand_over's caller, so the test waits on a future
  // with a timeout instead of assuming it already ran.
  auto first = framework::SingleInstance::claim(tmp.path() / "run", [&](framework::Handover h) { got.set_value(h); });
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE((*first)->primary());
  struct stat st {};
  ASSERT_EQ(::stat((tmp.path() / "run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((tmp.path() / "run" / "instance.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto second = framework::SingleInstance::claim(tmp.path() / "run", nullptr);
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE((*second)->primary());
  // A Handover is built from the argument list first, then the working folder.
  ASSERT_TRUE((*second)->hand_over({{"/opt/pelnira", "pelnira://join?code=7"}, "/home/u"}).ok());
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto h = f.get();
  EXPECT_EQ(h.cwd, "/home/u");
  // The test passes the received arguments on itself; the claim's callback only stores them.
  lib::on_second_instance(app, h.args, h.cwd);
  EXPECT_EQ(links, std::vector<std::string>{R"(["pelnira://join?code=7"])"});
  EXPECT_EQ(window->calls, (std::vector<std::string>{"show", "unminimize", "focus"}));
  EXPECT_EQ(current->current(), std::vector<std::string>{"pelnira://join?code=7"});

  // A launch without a link of ours brings the window forward and keeps the current link.
  window->calls.clear();
  lib::on_second_instance(app, {"/opt/pelnira", "a", "b"}, "/");
  lib::on_second_instance(app, {"/opt/pelnira", "https://pelnira.gg"}, "/");
  EXPECT_EQ(links.size(), 1u);
  // Neither launch carries a link of ours, so no event is emitted, yet each still makes the three
  // window calls: 2 × 3 = 6.
  EXPECT_EQ(window->calls.size(), 6u);
  EXPECT_EQ(current->current(), std::vector<std::string>{"pelnira://join?code=7"});
  // An upper-case scheme with a ./ segment is normalized before it becomes the current link and is
  // emitted.
  lib::on_second_instance(app, {"/opt/pelnira", "PELNIRA://join/./x?code=8"}, "/");
  EXPECT_EQ(current->current(), std::vector<std::string>{"pelnira://join/x?code=8"});
  EXPECT_EQ(links.back(), R"(["pelnira://join/x?code=8"])");

  // After the first ends, the next start is the primary again, over the stale socket.
  first->reset();
  auto third = framework::SingleInstance::claim(tmp.path() / "run", nullptr);
  ASSERT_TRUE(third.ok());
  EXPECT_TRUE((*third)->primary());
}

// The running instance is between its lock and its socket: the second start keeps trying and
// gets through once the socket is there.
TEST(SecondLaunch, HandOverRetriesUntilTheInstanceListens) {
  // Removing the socket while the lock is held leaves a primary that is not listening: a plain
  // hand_over fails at once, while hand_over_patiently retries until a new primary, claimed 300 ms
  // later on another thread, accepts.
  test::TempDir tmp;
  auto folder = tmp.path() / "run";
  auto first = framework::SingleInstance::claim(folder, nullptr);
  ASSERT_TRUE(first.ok() && (*first)->primary());
  std::filesystem::remove(folder / "instance.sock");  // the lock is held, nothing listens
  auto second = framework::SingleInstance::claim(folder, nullptr);
  ASSERT_TRUE(second.ok());
  ASSERT_FALSE((*second)->primary());
  EXPECT_FALSE((*second)->hand_over({{"/opt/pelnira"}, "/"}).ok());

  std::promise<framework::Handover> got;
  std::unique_ptr<framework::SingleInstance> listening;
  // The thread sets listening and the promise through references; both are read only after join,
  // so the reads do not race.
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    first->reset();  // the lock goes over to an instance that does listen
    auto next = framework::SingleInstance::claim(folder, [&](framework::Handover h) { got.set_value(h); });
    if (next.ok()) listening = std::move(*next);
  });
  // Retries every 50 ms for up to 5 s, which is well past the 300 ms before the new primary
  // listens.
  auto handed = (*second)->hand_over_patiently({{"/opt/pelnira", "pelnira://open"}, "/"}, std::chrono::seconds(5),
                                               std::chrono::milliseconds(50));
  later.join();
  ASSERT_TRUE(handed.ok()) << handed.error();
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(f.get().args, (std::vector<std::string>{"/opt/pelnira", "pelnira://open"}));

  // Nobody ever listens: the last failure, once the patience is spent.
  listening.reset();
  auto holder = framework::SingleInstance::claim(folder, nullptr);
  ASSERT_TRUE(holder.ok());
  std::filesystem::remove(folder / "instance.sock");
  auto third = framework::SingleInstance::claim(folder, nullptr);
  ASSERT_TRUE(third.ok());
  const auto t0 = std::chrono::steady_clock::now();
  auto refused = (*third)->hand_over_patiently({{"/opt/pelnira"}, "/"}, std::chrono::milliseconds(300),
                                               std::chrono::milliseconds(50));
  EXPECT_FALSE(refused.ok());
  // The call must have kept trying for about its 300 ms before giving up; 250 ms leaves slack for
  // timer granularity.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250));
}

// parse_handover rejects args that are not an array, elements that are not strings and text that
// is not JSON; past the count or the per-argument size it keeps what fits and reports the rest
// instead of failing.
TEST(SecondLaunch, HandoverIsBounded) {
  EXPECT_TRUE(framework::parse_handover(R"({"args":["a","b"],"cwd":"/"})").ok());
  EXPECT_FALSE(framework::parse_handover(R"({"args":"a"})").ok());
  EXPECT_FALSE(framework::parse_handover(R"({"args":[1]})").ok());
  EXPECT_FALSE(framework::parse_handover("not json").ok());
  // Past the count the rest is left out and counted, with what the sender kept back; the start
  // is still taken.
  util::json many{{"args", std::vector<std::string>(framework::kMaxHandoverArgs + 1, "x")}, {"left", 2}};
  // With 33 arguments, 32 are kept; left_out is the one dropped here plus the 2 the sender
  // reported in "left", giving 3.
  auto most = framework::parse_handover(many.dump());
  ASSERT_TRUE(most.ok()) << most.error();
  EXPECT_EQ(most->args.size(), framework::kMaxHandoverArgs);
  EXPECT_EQ(most->left_out, 3u);
  EXPECT_EQ(most->refused, std::vector<std::string>{"3 arguments were not passed on to the running Pelnira: it takes "
                                                    "at most 32 arguments and 65536 bytes in all."});
  // One argument over its bound is left out and named; the rest stays.
  util::json big{{"args", {"/opt/pelnira", std::string(framework::kMaxHandoverArgBytes + 1, 'x')}}};
  auto h = framework::parse_handover(big.dump());
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->args, std::vector<std::string>{"/opt/pelnira"});
  EXPECT_EQ(h->refused.size(), 1u);
}

// A link longer than a hand-over takes: the running instance logs it, still comes forward, and
// tells the second launch, which sent only enough of it to show it is too long.
TEST(SecondLaunch, OverlongLinkIsLeftOutAndTheSecondLaunchTold) {
  // The 100,000-character link is over the 8192-byte bound for one argument; the running instance
  // logs it and still receives a hand-over holding only the program's path, and a later link that
  // fits arrives whole.
  test::TempDir tmp;
  flog::Capture cap;
  std::mutex m;
  std::vector<framework::Handover> got;
  // Hand-overs arrive in this callback while the test keeps running, so the list is guarded and
  // polled with eventually.
  auto first = framework::SingleInstance::claim(tmp.path() / "run", [&](framework::Handover h) {
    std::lock_guard l(m);
    got.push_back(std::move(h));
  });
  ASSERT_TRUE(first.ok() && (*first)->primary());
  auto second = framework::SingleInstance::claim(tmp.path() / "run", nullptr);
  ASSERT_TRUE(second.ok());
  const std::string link = "pelnira://join?code=" + std::string(100'000, '7');
  auto refused = (*second)->hand_over({{"/opt/pelnira", link}, "/"});
  // A refused link is not a failed hand-over: the call succeeds and returns the messages to show.
  ASSERT_TRUE(refused.ok()) << refused.error();
  EXPECT_EQ(*refused,
            std::vector<std::string>{"The link was not passed on to the running Pelnira: it is longer than 8192 bytes."});
  EXPECT_TRUE(cap.contains("[single-instance] a second launch passed an argument longer than 8192 bytes; it was left out"));
  // One that fits goes through whole, with nothing refused.
  auto taken = (*second)->hand_over({{"/opt/pelnira", "pelnira://join?code=7"}, "/"});
  ASSERT_TRUE(taken.ok()) << taken.error();
  EXPECT_TRUE(taken->empty());
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard l(m);
    return got.size() == 2;
  }));
  EXPECT_EQ(got[0].args, std::vector<std::string>{"/opt/pelnira"});
  EXPECT_EQ(got[1].args, (std::vector<std::string>{"/opt/pelnira", "pelnira://join?code=7"}));
}

}  // namespace
}  // namespace pelnira

namespace pelnira {
namespace {

// More arguments than a hand-over takes: the running instance still takes the start (the window
// comes forward) with the first ones, logs the rest, and the second launch is told how many were
// left out, whether it kept them back itself (past the count, past what fits) or not.
TEST(SecondLaunch, ArgumentsPastTheBoundsAreLeftOutAndTheStartStillTaken) {
  // taken is how many arguments from the front reach the running instance; told is the single
  // message the second launch receives.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    size_t taken;
    std::string told;
  };
  std::vector<std::string> forty{"/opt/pelnira"};
  for (int i = 1; i < 40; ++i) forty.push_back("--arg" + std::to_string(i));
  // The program's path plus 32 arguments is exactly the count; the 33rd is the one left out.
  std::vector<std::string> thirty_three(forty.begin(), forty.begin() + 33);
  // Ten arguments of 8000 bytes each: eight fit a message beside the program's path.
  std::vector<std::string> wide{"/opt/pelnira"};
  // Each argument is 8000 bytes, under the 8192-byte bound, so none is refused alone; eight of
  // them are 64,000 bytes, under 65,536, while a ninth would pass it, so 9 are taken with the path
  // and 2 left out.
  for (int i = 0; i < 10; ++i) wide.push_back(std::string(8000, 'a' + i));
  const Case cases[] = {
      {"one past the count", thirty_three, 32,
       "1 argument was not passed on to the running Pelnira: it takes at most 32 arguments and 65536 bytes in all."},
      {"eight past the count", forty, 32,
       "8 arguments were not passed on to the running Pelnira: it takes at most 32 arguments and 65536 bytes in all."},
      {"past what fits", wide, 9,
       "2 arguments were not passed on to the running Pelnira: it takes at most 32 arguments and 65536 bytes in all."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir tmp;
    flog::Capture cap;
    std::promise<framework::Handover> got;
    auto first = framework::SingleInstance::claim(tmp.path() / "run", [&](framework::Handover h) { got.set_value(h); });
    ASSERT_TRUE(first.ok() && (*first)->primary());
    auto second = framework::SingleInstance::claim(tmp.path() / "run", nullptr);
    ASSERT_TRUE(second.ok());
    auto refused = (*second)->hand_over({c.args, "/home/u"});
    ASSERT_TRUE(refused.ok()) << refused.error();
    EXPECT_EQ(*refused, std::vector<std::string>{c.told});
    auto f = got.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the start was not taken";
    auto h = f.get();
    EXPECT_EQ(h.args, std::vector<std::string>(c.args.begin(), c.args.begin() + c.taken));
    EXPECT_EQ(h.cwd, "/home/u");
    // The logged count is what was left out: 33 − 32 = 1, 40 − 32 = 8, 11 − 9 = 2; the wide case
    // uses the same wording.
    EXPECT_TRUE(cap.contains(fmt::format(
        "[single-instance] a second launch passed {} arguments more than the first 32; they were left out",
        c.args.size() - c.taken)));
    EXPECT_FALSE(cap.contains("longer than 8192 bytes"));

    // The running instance brings its window forward with what it took.
    framework::App app({.paths = framework::paths_under(tmp.path()), .workers = 1, .blocking_threads = 1, .main_loop = nullptr});
    auto window = std::make_shared<Window>();
    app.state().manage<framework::WindowHost>(window);
    lib::on_second_instance(app, h.args, h.cwd);
    EXPECT_EQ(window->calls, (std::vector<std::string>{"show", "unminimize", "focus"}));
  }
}

}  // namespace
}  // namespace pelnira

// The route journal's file and what it says it did, with the route tool answered by a recording
// runner (the routes themselves: tests/net/route_journal_net_test.cpp).
#include <gtest/gtest.h>

#include <filesystem>

#include "framework/log.hpp"
#include "services/tunnel/wfp_callout/route_journal.hpp"
#include "test_support/files.hpp"
#include "test_support/temp_dir.hpp"
#include "util/json.hpp"

namespace flog = pelnira::framework::log;
using namespace pelnira::services::tunnel::wfp_callout;
using pelnira::platform::ProcessOutput;

namespace {

class AnsweringRunner final : public pelnira::platform::ProcessRunner {
 public:
  pelnira::util::Result<ProcessOutput> run(const std::string& program, const std::vector<std::string>& args) override {
    calls.push_back(program + " " + args[0] + " " + args[1]);
    return answer;
  }
  std::vector<std::string> calls;
  ProcessOutput answer{0, 0, " OK!\r\n", ""};
};

// A journal of this boot and namespace naming `route`, written by the journal itself.
std::string journal_text(const std::filesystem::path& file, const JournaledRoute& route) {
  EXPECT_TRUE(RouteJournal(file).record(route).ok());
  return pelnira::test::read_text(file);
}

size_t set_aside(const std::filesystem::path& file) {
  size_t n = 0;
  for (auto& e : std::filesystem::directory_iterator(file.parent_path()))
    if (e.path().filename().string().starts_with(file.filename().string() + ".corrupt-")) ++n;
  return n;
}

}  // namespace

TEST(RouteJournal, ARouteTheToolDidNotFindIsNotSaidRemoved) {
  pelnira::test::TempDir tmp;
  const auto file = tmp.path() / "routes.json";
  journal_text(file, {"203.0.113.9", "255.255.255.255", "192.0.2.1"});
  AnsweringRunner runner;
  runner.answer = ProcessOutput{1, 0, "The route deletion failed: Element not found.\r\n\r\n", ""};
  flog::Capture cap;
  RouteJournal(file).undo_left(runner);
  EXPECT_EQ(runner.calls, std::vector<std::string>{"route delete 203.0.113.9"});
  EXPECT_FALSE(cap.contains("[routes] removed"));
  EXPECT_TRUE(cap.contains(
      "[routes] the route to 203.0.113.9 via 192.0.2.1 that an earlier run recorded is not there; nothing removed"));
  EXPECT_FALSE(std::filesystem::exists(file));  // nothing of it is left to take back
}

// What this program never adds is never deleted, whatever the file says.
TEST(RouteJournal, AnEntryThatIsNotAHostRouteIsLeftAlone) {
  pelnira::test::TempDir tmp;
  const auto file = tmp.path() / "routes.json";
  journal_text(file, {"10.77.0.0", "255.255.255.0", "192.0.2.1"});
  AnsweringRunner runner;  // a tool that would delete it
  flog::Capture cap;
  RouteJournal(file).undo_left(runner);
  EXPECT_TRUE(runner.calls.empty());
  EXPECT_FALSE(cap.contains("[routes] removed"));
  EXPECT_TRUE(cap.contains(file.string() + " names a route to 10.77.0.0 mask 255.255.255.0 via 192.0.2.1, which is "
                                           "not one this program adds; left it alone"));
  EXPECT_FALSE(std::filesystem::exists(file));
}

// Read as every other file of the program: a member given twice, or a missing one, makes the
// journal damaged; it is set aside unread, and nothing it names is touched.
TEST(RouteJournal, ADamagedJournalIsSetAside) {
  struct Case {
    const char* name;
    std::string (*damage)(std::string);
  };
  const Case cases[] = {
      {"a route's member twice",
       [](std::string t) { return t.replace(t.find("\"gateway\""), 0, "\"gateway\":\"192.0.2.99\","); }},
      {"the list twice", [](std::string t) { return t.replace(1, 0, "\"routes\":[],"); }},
      {"a member missing", [](std::string t) { return t.replace(t.find("\"mask\""), 6, "\"masc\""); }},
      {"not JSON", [](std::string t) { return t.substr(0, t.size() / 2); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pelnira::test::TempDir tmp;
    const auto file = tmp.path() / "routes.json";
    const std::string text = c.damage(journal_text(file, {"203.0.113.9", "255.255.255.255", "192.0.2.1"}));
    pelnira::test::write_text(file, text);
    AnsweringRunner runner;
    flog::Capture cap;
    RouteJournal(file).undo_left(runner);
    EXPECT_TRUE(runner.calls.empty());
    EXPECT_TRUE(cap.contains("[routes] failed to parse " + file.string()));
    EXPECT_TRUE(cap.contains("; moved it aside to " + file.string() + ".corrupt-"));
    EXPECT_EQ(set_aside(file), 1u);
    EXPECT_FALSE(std::filesystem::exists(file));
  }
}

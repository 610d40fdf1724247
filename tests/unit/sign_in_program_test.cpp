// Browser sign-in from end to end: the real program, the stand-in website and service, and a
// browser played by curl following the website's redirect to the loopback callback.
#include <gtest/gtest.h>

#include "dev-service/dev_service.hpp"
#include "platform/process_runner.hpp"
#include "test_support/program.hpp"
#include "test_support/temp_dir.hpp"

using namespace pelnira;

TEST(SignInProgram, BrowserSignInEndToEndAndTheCredentialSurvivesARestart) {
  test::TempDir dir;
  dev_service::DevService svc;
  ASSERT_TRUE(svc.start().ok());
  test::Program program(dir.path(), svc.base_url());
  ASSERT_TRUE(program.start().ok()) << program.output();
  auto client = program.connect();
  ASSERT_TRUE(client.ok()) << client.error();

  auto before = (*client)->call("get_auth_state");
  ASSERT_TRUE(before.ok()) << before.error();
  EXPECT_EQ((*before)["status"], "signed_out");

  auto started = (*client)->call("start_browser_sign_in");
  ASSERT_TRUE(started.ok()) << started.error();
  const auto port = (*started)["port"].get<int>();
  const auto state = (*started)["state"].get<std::string>();
  ASSERT_EQ(state.size(), 43u);

  // The website's address as the page gets it: the development override the harness sets, as
  // scripts/run does.
  auto site = (*client)->call("plugin:app|website_url");
  ASSERT_TRUE(site.ok()) << site.error();
  EXPECT_EQ(*site, svc.base_url());

  // As a browser would: the website sends it on to the loopback callback.
  const std::string url =
      site->get<std::string>() + "/auth/desktop?state=" + state + "&port=" + std::to_string(port) + "&v=2";
  platform::ChildProcessRunner runner;
  auto page = runner.run("curl", {"-sS", "-L", "--max-time", "10", url});
  ASSERT_TRUE(page.ok()) << page.error();
  ASSERT_TRUE(page->success()) << page->stderr_text;
  EXPECT_NE(page->stdout_text.find("<title>Pelnira</title>"), std::string::npos);

  // The start-up state ("signed out" without an error) may arrive after the connect; the
  // sign-in's follows. A failed sign-in is "signed out" with its error, and fails below.
  auto event = (*client)->wait_event("auth://state");
  if (event.ok() && (*event)["payload"]["status"] == "signed_out" && !(*event)["payload"].contains("error"))
    event = (*client)->wait_event("auth://state");
  ASSERT_TRUE(event.ok()) << event.error() << "\n" << program.output();
  EXPECT_EQ((*event)["payload"]["status"], "signed_in") << *event;

  auto token_requests = svc.requests("POST", "/auth/device/token");
  ASSERT_EQ(token_requests.size(), 1u);
  const std::string body = token_requests[0].body;
  // Members in their written order; no "label" because COMPUTERNAME is not set for the child.
  auto sent = util::ordered_json::parse(body);
  std::vector<std::string> keys;
  for (auto it = sent.begin(); it != sent.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"code", "fingerprint", "appVersion", "os"})) << body;
  EXPECT_TRUE(sent["fingerprint"].is_object());
  EXPECT_EQ(sent["appVersion"], "0.23.0");
  EXPECT_EQ(program.output().find(state), std::string::npos) << "state value in the log";

  // The next run of the same user is still signed in.
  client->reset();
  program.stop();
  ASSERT_TRUE(program.start().ok()) << program.output();
  auto again = program.connect();
  ASSERT_TRUE(again.ok()) << again.error();
  auto after = (*again)->call("get_auth_state");
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_EQ((*after)["status"], "signed_in") << *after;
}

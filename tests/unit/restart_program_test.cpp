// The real program, started headless: the page's process restart starts it anew.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>

#include "dev-service/dev_service.hpp"
#include "test_support/eventually.hpp"
#include "test_support/files.hpp"
#include "test_support/program.hpp"
#include "test_support/temp_dir.hpp"

using namespace pelnira;

TEST(RestartProgram, ProcessRestartStartsTheProgramAgainInItsPlace) {
  test::TempDir dir;
  dev_service::DevService svc;
  ASSERT_TRUE(svc.start().ok());
  test::Program program(dir.path(), svc.base_url());
  ASSERT_TRUE(program.start().ok()) << program.output();
  const std::string first_url = test::read_text(program.page_url_file());
  {
    auto client = program.connect();
    ASSERT_TRUE(client.ok()) << client.error();
    auto id = (*client)->send_command("plugin:process|restart");
    ASSERT_TRUE(id.ok()) << id.error();
    // The answer may not outlive the run it ends; only what follows counts.
    (void)(*client)->answer(*id, std::chrono::seconds(2));
  }

  // The same process (exec keeps the pid) serves a new page address: a new run, a new token.
  ASSERT_TRUE(test::eventually(
      [&] {
        std::string url = test::read_text(program.page_url_file());
        return !url.empty() && url != first_url;
      },
      std::chrono::seconds(15)))
      << program.output();
  EXPECT_EQ(::kill(program.pid(), 0), 0) << program.output();

  auto client = program.connect();
  ASSERT_TRUE(client.ok()) << client.error() << "\n" << program.output();
  auto version = (*client)->call("plugin:app|version");
  ASSERT_TRUE(version.ok()) << version.error();
  EXPECT_EQ(*version, "0.23.0");
}

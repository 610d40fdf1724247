// The service's and the website's addresses: https, or plain http only to this machine.
#include <gtest/gtest.h>

#include <cstdlib>

#include "framework/app.hpp"
#include "framework/page/page_facilities.hpp"
#include "services/api_client.hpp"
#include "test_support/invoke.hpp"
#include "test_support/temp_dir.hpp"
#include "util/service_url.hpp"

using namespace pelnira;

// check_service_url accepts https to any host, with the scheme matched in any case. Plain http
// passes only for 127.x.x.x, localhost in any case, and [::1]. The host is taken after any
// user-info part. Other schemes, a missing scheme and the empty string all fail.
TEST(ServiceUrl, HttpsAnywherePlainHttpOnlyToLoopback) {
  struct Case {
    const char* url;
    bool ok;
  };
  const Case cases[] = {
      {"https://api.pelnira.app/api", true},
      {"HTTPS://api.pelnira.app", true},
      {"https://203.0.113.7:8443", true},
      {"http://127.0.0.1:8787", true},
      {"http://127.5.6.7/api", true},
      {"http://localhost:1420", true},
      {"http://LocalHost", true},
      {"http://[::1]:8787/api", true},
      {"http://api.pelnira.app/api", false},
      {"http://192.168.1.10:8787", false},
      {"http://0.0.0.0:8787", false},
      {"http://[::ffff:127.0.0.1]:8787", false},  // a mapped address is not the loopback interface
      {"http://localhost.evil.example", false},
      {"http://127.0.0.1.evil.example", false},
      {"http://127.0.0.1@evil.example/", false},     // the host is what follows the at sign
      {"http://127.0.0.1:80@evil.example/", false},
      {"ftp://127.0.0.1/", false},
      {"file:///etc/passwd", false},
      {"127.0.0.1:8787", false},
      {"", false},
  };
  // SCOPED_TRACE tags any failing expectation with the URL of its case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto s = util::check_service_url(c.url, "the API address");
    EXPECT_EQ(s.ok(), c.ok);
  }
  // The label passed as the second argument opens every error text, so the message names which
  // address was wrong.
  EXPECT_EQ(util::check_service_url("http://api.pelnira.app", "the API address").error(),
            "the API address must be an https address; plain http is allowed only for a loopback host");
  EXPECT_EQ(util::check_service_url("not a url", "the API address").error(), "the API address is not a valid address");
}

// The API client runs the same check on PELNIRA_API_URL and returns the check's text as a
// NetworkError.
TEST(ServiceUrl, ApiRequestsRefuseHttpToAnotherHost) {
  // 0.0.0.0 would reach this machine, but it is not the loopback host: nothing is sent.
  setenv("PELNIRA_API_URL", "http://0.0.0.0:1/api", 1);
  auto r = services::api_client::get_unauth_blocking("/apps");
  // The variable is unset before the assertions, so a failing assertion cannot leave it set for
  // later tests.
  unsetenv("PELNIRA_API_URL");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "NetworkError: the API address must be an https address; plain http is allowed only for a loopback host");
}

// With no override, website_url answers the address built into this build. An override passes the
// same check under the website label and loses its trailing slash. An empty override is reported
// as invalid rather than falling back to the built-in address.
TEST(ServiceUrl, WebsiteAddressFromTheBuildAndTheOverride) {
  test::TempDir tmp;
  framework::App app({.paths = framework::paths_under(tmp.path()), .main_loop = nullptr});
  framework::ipc::Dispatcher d(app);
  framework::page_facilities::register_page_facilities(d);  // this build's values
  // Answers come back as JSON text, hence the quotes in the expected strings.
  auto site = [&] { return test::invoke(d, "plugin:app|website_url"); };

  unsetenv("PELNIRA_WEBSITE_URL");
  EXPECT_EQ(*site(), "\"https://pelnira.app\"");
  setenv("PELNIRA_WEBSITE_URL", "http://127.0.0.1:8787/", 1);  // as scripts/run sets it
  EXPECT_EQ(*site(), "\"http://127.0.0.1:8787\"");
  setenv("PELNIRA_WEBSITE_URL", "http://pelnira.example", 1);
  EXPECT_EQ(site().error(),
            "The website address must be an https address; plain http is allowed only for a loopback host");
  setenv("PELNIRA_WEBSITE_URL", "", 1);
  EXPECT_EQ(site().error(), "The website address is not a valid address");
  unsetenv("PELNIRA_WEBSITE_URL");
}

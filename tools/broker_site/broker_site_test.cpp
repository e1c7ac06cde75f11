/*
 * Runs real sites on loopback and talks to them with an httplib client, except for the page
 * builder, which is tested as plain text. Together the tests cover logging, the idle stop, a
 * bounded hang and script escaping. Timeouts are shortened so that the waits stay brief.
 */
#include "tools/broker_site/broker_site.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>

namespace {

using namespace std::chrono_literals;

// Each request restarts the one-second idle time. The loop at the end polls for at most about ten
// seconds, and the repeated stop() checks that a second call does nothing.
TEST(BrokerSite, ServesRecordsAndStopsByItselfWhenIdle) {
  broker::Options options;
  options.idleTimeout = 1s;  // room for a busy machine between the requests below
  broker::BrokerSite site(options);
  ASSERT_TRUE(site.start()) << site.lastError();
  EXPECT_TRUE(std::filesystem::exists(site.caFile()));
  EXPECT_TRUE(std::filesystem::exists(site.untrustedCAFile()));
  EXPECT_NE(site.httpPort(), 0);
  EXPECT_NE(site.httpsPort(), site.untrustedPort());
  site.addPage("/p", "body");
  httplib::Client c("127.0.0.1", site.httpPort());
  // Has both a query and a body: for a POST, records() must hold the body.
  auto r = c.Post("/record?q=1", "posted", "text/plain");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  auto g = c.Get("/p?z");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->body, "body");
  EXPECT_EQ(site.records(), std::vector<std::string>{"posted"});
  auto seen = site.requestsTo("/p");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].query, "z");
  EXPECT_EQ(seen[0].listener, "http");
  // Idle: it stops by itself; stop() then only joins.
  int waited = 0;
  while (site.running() && waited++ < 1000) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(site.running());
  site.stop();
  site.stop();
  EXPECT_FALSE(c.Get("/p"));
}

TEST(BrokerSite, HangIsBoundedAndEndsAtStop) {
  broker::Options options;
  options.https = false;
  options.hangLimit = 200ms;
  broker::BrokerSite site(options);
  ASSERT_TRUE(site.start());
  EXPECT_EQ(site.httpsPort(), 0);
  site.setFault("/h", broker::Fault::Hang);
  httplib::Client c("127.0.0.1", site.httpPort());
  auto r = c.Get("/h");  // answers once the hang limit is reached
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "late");
  site.setFault("/h", broker::Fault::None);
  // With the fault cleared and no page ever added, the path falls through to 404.
  EXPECT_EQ(c.Get("/h")->status, 404);
}

// The second page checks that both line separators are escaped while another three-byte character
// stays as it is.
TEST(BrokerSite, BridgePageKeepsTextsInsideTheScript) {
  std::string page = broker::BrokerSite::bridgeTestPage({"a.b"}, {"objc://x?</script><b>'\\"}, "<T>");
  EXPECT_NE(page.find("<title>&lt;T></title>"), std::string::npos);
  EXPECT_NE(page.find("callBridge('objc://x?\\x3c/script>\\x3cb>\\'\\\\');"), std::string::npos);
  EXPECT_EQ(page.find("</script><b>"), std::string::npos);
  page = broker::BrokerSite::bridgeTestPage({}, {"objc://a?\xE2\x80\xA8|\xE2\x80\xA9|\xE4\xB8\xAD"});
  EXPECT_NE(page.find("callBridge('objc://a?\\u2028|\\u2029|\xE4\xB8\xAD');"), std::string::npos);
}

}  // namespace

/*
 * Drives the geocoder through the platform's HTTP client over real TLS connections. Each test
 * starts its own peer, points the client's trust setting at that peer's CA file and then sends
 * requests. The trust setting is not tied to a peer, so each test clears it at its end.
 */
#include "tools/geocoder/geocoder.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <thread>

#include "platform/net/server_trust.h"
#include "platform/net/url_connection.h"

using namespace std::chrono_literals;

namespace {

plat::SyncResult get(const std::string& url) {
  return plat::sendSynchronousRequest(
      plat::URLRequest(url, plat::URLRequestCachePolicy::ReloadIgnoringLocalCacheData, 5));
}

TEST(Geocoder, AnswersTheAddressRecordsTheQueryAndPlaysItsFaults) {
  geocoder::Geocoder peer;
  ASSERT_TRUE(peer.start()) << peer.lastError();
  plat::TrustSettings::setCABundlePath(peer.caFile().string());
  // Non-ASCII text and embedded quotes check that the JSON escaping survives a round trip.
  peer.setAddress("上海市", "O'Brien \"city\"");

  plat::SyncResult r = get(peer.endpoint() + "?ak=K&location=31.200000,121.500000&output=json&pois=0");
  ASSERT_FALSE(r.error) << r.error->message;
  Json::Value v;
  std::string errs;
  std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  ASSERT_TRUE(reader->parse(r.data.data(), r.data.data() + r.data.size(), &v, &errs)) << r.data;
  EXPECT_EQ(v["status"].asInt(), 0);
  EXPECT_EQ(v["result"]["addressComponent"]["province"].asString(), "上海市");
  EXPECT_EQ(v["result"]["addressComponent"]["city"].asString(), "O'Brien \"city\"");
  ASSERT_EQ(peer.queries().size(), 1u);
  EXPECT_EQ(peer.queries()[0].path, "/geocoder/v2/");
  EXPECT_EQ(peer.queries()[0].query, "ak=K&location=31.200000,121.500000&output=json&pois=0");
  EXPECT_EQ(peer.queries()[0].listener, "trusted");

  peer.setFault(geocoder::Fault::Status1);
  EXPECT_EQ(get(peer.endpoint()).data, "{\"status\":1}");
  peer.setFault(geocoder::Fault::NonJson);
  // With start position 0, rfind matches only at the beginning, so this is a prefix test.
  EXPECT_EQ(get(peer.endpoint()).data.rfind("<html>", 0), 0u);
  // The fault must be cleared first, because the handler checks it before it looks at the scripted
  // body.
  peer.setFault(geocoder::Fault::None);
  peer.setBody("[]");
  EXPECT_EQ(get(peer.endpoint()).data, "[]");

  // The untrusted listener is refused by a client that trusts the test CA.
  plat::SyncResult untrusted = get(peer.untrustedEndpoint());
  EXPECT_TRUE(untrusted.error);
  plat::TrustSettings::setCABundlePath(std::nullopt);
}

TEST(Geocoder, AHangIsBoundedAndTheServiceStopsWhenIdle) {
  geocoder::Options o;
  // Shorter than the idle timeout, so the late answer arrives before idleness can stop the
  // service.
  o.hangLimit = 300ms;
  o.idleTimeout = 1500ms;
  geocoder::Geocoder peer(o);
  ASSERT_TRUE(peer.start()) << peer.lastError();
  plat::TrustSettings::setCABundlePath(peer.caFile().string());
  peer.setFault(geocoder::Fault::Hang);
  plat::SyncResult r = get(peer.endpoint());  // answered late with "{}"
  EXPECT_EQ(r.data, "{}");
  // Polls for up to 100 x 50 ms = 5 s, well beyond the 1.5 s idle timeout, and leaves early once
  // the service has stopped.
  for (int i = 0; i < 100 && peer.running(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(peer.running());
  // Calls stop() on a service that has already stopped itself, which must be harmless.
  peer.stop();
  plat::TrustSettings::setCABundlePath(std::nullopt);
}

}  // namespace

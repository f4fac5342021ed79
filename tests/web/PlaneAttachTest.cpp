// The plane without a server, as while the daemon rebuilds it: driven in
// process over real HTTP, with a real server object attached and detached.
#include "tests/server/ServerFixture.h"
#include "tests/web/PlaneTestSupport.h"
#include "web/KivoxPlane.h"

namespace {

using PlaneAttachTest = ServerFixture;

TEST_F(PlaneAttachTest, HealthAndStatusAreUnavailableWhileNoServerIsAttached) {
  TKivoxPlaneSettings settings;
  settings.HttpPort = DaemonProcess::FreePort();
  const uint16_t http = static_cast<uint16_t>(settings.HttpPort);
  TKivoxPlane plane(settings, "test");
  plane.Bind();
  plane.Start([](const std::string&) {});
  plane.StartHttp();
  EXPECT_EQ(HttpGet(http, "/healthz").Status, 503);
  EXPECT_EQ(HttpGet(http, "/api/v1/status").Status, 503);
  EXPECT_NE(HttpGet(http, "/metrics").Body.find("\nkivox_serving 0\n"), std::string::npos);

  StartServer();
  plane.Attach(*server_);
  EXPECT_EQ(HttpGet(http, "/healthz").Status, 200);
  EXPECT_EQ(HttpGet(http, "/api/v1/status").Status, 200);
  EXPECT_NE(HttpGet(http, "/metrics").Body.find("\nkivox_serving 1\n"), std::string::npos);

  plane.Detach();
  server_.reset();
  EXPECT_EQ(HttpGet(http, "/healthz").Status, 503);
  EXPECT_EQ(HttpGet(http, "/api/v1/status").Status, 503);
}

}  // namespace

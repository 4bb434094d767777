/*
 * Checks the two decisions taken about a new connection: which surface serves it, read from the
 * first request line alone, and whether its peer address counts as loopback. Both are plain
 * functions, so tables and literal addresses are enough and no socket is opened.
 */
#include "lan/dispatch.hpp"

#include <gtest/gtest.h>

namespace orbivel_agent::lan {
namespace {

TEST(Dispatch, TheFirstLineChoosesTheSurface) {
  struct Case {
    const char* line;
    Surface surface;
  };
  // The near misses matter most. "/v1/account/" still belongs to the account surface, but
  // "/v1/accounts" and "/v1/account?x=1" do not. Pairing takes even the method BREW, while session
  // paths depend on the method: PATCH and lower-case "get" fall through to the websocket, as an
  // empty line does.
  const Case cases[] = {
      {"GET /v1/account HTTP/1.1\r\n", Surface::owner_account},
      {"POST /v1/account/link HTTP/1.1\r\n", Surface::owner_account},
      {"PATCH /v1/account/ HTTP/1.1\r\n", Surface::owner_account},
      {"GET /v1/account?x=1 HTTP/1.1\r\n", Surface::websocket},
      {"GET /v1/accounts HTTP/1.1\r\n", Surface::websocket},
      {"GET /v1/access/devices HTTP/1.1\r\n", Surface::pairing},
      {"BREW /v2/pairing/anything HTTP/1.1\r\n", Surface::pairing},
      {"POST /v1/pairing/claim HTTP/1.1\r\n", Surface::pairing},
      {"GET /v1/access HTTP/1.1\r\n", Surface::websocket},
      {"GET /v1/sessions/s/attachments/a HTTP/1.1\r\n", Surface::attachments},
      {"PUT /v1/sessions/s/attachments/a/content HTTP/1.1\r\n", Surface::attachments},
      {"POST /v1/sessions/x HTTP/1.1\r\n", Surface::attachments},
      {"DELETE /v1/sessions/x HTTP/1.1\r\n", Surface::attachments},
      {"OPTIONS /v1/sessions/x HTTP/1.1\r\n", Surface::attachments},
      {"PATCH /v1/sessions/x HTTP/1.1\r\n", Surface::websocket},
      {"get /v1/sessions/x HTTP/1.1\r\n", Surface::websocket},
      {"GET /v1/sessions HTTP/1.1\r\n", Surface::websocket},
      {"GET / HTTP/1.1\r\n", Surface::websocket},
      {"\r\n", Surface::websocket},
      {"", Surface::websocket},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_surface(c.line), c.surface) << c.line;
}

TEST(Dispatch, LoopbackIsOnlyColonColonOneAnd127) {
  using boost::asio::ip::make_address;
  EXPECT_TRUE(is_loopback_peer(make_address("127.0.0.1")));
  EXPECT_TRUE(is_loopback_peer(make_address("127.255.0.9")));
  EXPECT_TRUE(is_loopback_peer(make_address("::1")));
  // An IPv4-mapped address is not loopback, even around 127.0.0.1. The port tests that listen on
  // "[::]:0" rely on this to act as a network peer.
  EXPECT_FALSE(is_loopback_peer(make_address("::ffff:127.0.0.1")));
  EXPECT_FALSE(is_loopback_peer(make_address("192.168.1.2")));
  EXPECT_FALSE(is_loopback_peer(make_address("::")));
}

}  // namespace
}  // namespace orbivel_agent::lan

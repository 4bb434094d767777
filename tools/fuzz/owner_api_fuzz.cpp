// The owner API's reading of one request, over a stream cut at every place: whatever arrives,
// exactly one answer is written, with the "Pairing" status line.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "lan/account_http.hpp"
#include "lan_http_fuzz.hpp"
#include "scratch_dir.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace net = orbivel_agent::net;
  namespace lan = orbivel_agent::lan;
  // (The table, made after its folder, is gone before the folder is removed.)
  static const orbivel_fuzz::ScratchDir scratch("owner-fuzz");
  static const std::shared_ptr<orbivel_agent::access::Access> table =
      orbivel_agent::access::Access::open(scratch.path() / "agent.access.json").value();
  std::string_view stream_bytes;
  auto pieces = orbivel_fuzz::pieces_of(data, size, stream_bytes);
  orbivel_agent::testing::ScriptedStream transport(std::move(pieces));
  net::HttpStream stream(transport);
  boost::asio::io_context io;
  auto written = support::async::testing::run(
      io, lan::account_http::handle(stream, table, nullptr, (size % 2) == 0));
  if (!written || !transport.written().starts_with("HTTP/1.1 ")) std::abort();
  return 0;
}

// The pairing and owner request reader: whatever arrives, a request it accepts has three
// tokens' worth of method and target, a body within its bound that is exactly what followed the
// head, and a head within its bound.
#include <cstdlib>

#include "lan/pairing_http.hpp"
#include "lan_http_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orbivel_agent;
  std::string_view input;
  auto pieces = orbivel_fuzz::pieces_of(data, size, input);
  testing::ScriptedStream script(std::move(pieces));
  net::HttpStream stream(script);
  boost::asio::io_context io;
  net::HttpLimits limits;
  auto request = support::async::testing::run(io, lan::pairing::read_request(stream, limits));
  if (!request) {
    if (request.error().message.empty()) std::abort();
    return 0;
  }
  if (request->method.empty() || request->target.empty()) std::abort();
  if (request->body.size() > limits.pairing_body_bytes) std::abort();
  // The head ends with the first line, after the request line, that is exactly CR LF.
  std::size_t end = input.find('\n') + 1;
  while (input.substr(end, 2) != "\r\n") {
    std::size_t feed = input.find('\n', end);
    if (feed == std::string_view::npos) std::abort();
    end = feed + 1;
  }
  end += 2;
  if (end > limits.pairing_head_bytes) std::abort();
  if (input.substr(end, request->body.size()) != request->body) std::abort();
  return 0;
}

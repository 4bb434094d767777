// The desktop's readers of what an agent prints: the readiness, paths and error records, the
// bounded line reader that delivers them (in pieces of any size), the certificate fingerprint,
// and the login shell's environment dump.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "host/shell_environment.hpp"
#include "supervisor/readers.hpp"
#include "supervisor/records.hpp"
#include "support/async/testing/run.hpp"

namespace {

using namespace orbivel_desktop;

// Hands out the input in pieces of a fixed size, then the end of input.
class PieceSource final : public supervisor::ByteSource {
 public:
  PieceSource(std::string_view bytes, std::size_t piece) : bytes_(bytes), piece_(piece) {}
  boost::asio::awaitable<support::Result<std::size_t>> read_some(
      char* data, std::size_t size) override {
    // Once bytes_ is empty n is 0, and that zero-length read marks the end of input; no error is
    // returned.
    const std::size_t n = std::min({size, piece_, bytes_.size()});
    std::copy_n(bytes_.data(), n, data);
    bytes_.remove_prefix(n);
    co_return n;
  }

 private:
  std::string_view bytes_;
  std::size_t piece_;
};

boost::asio::awaitable<void> read_all(std::string_view input, std::size_t piece) {
  PieceSource source(input, piece);
  supervisor::BufferedReader reader(source);
  std::string line;
  std::size_t consumed = 0;
  for (;;) {
    auto read = co_await supervisor::read_bounded_line(reader, line);
    if (!read) break;
    // A delivered line must hold one line feed, as its last byte, fit the limit with that byte
    // counted, and equal the input at consumed. For "a\nb\n" the lines are "a\n" at 0 and "b\n" at
    // 2, so a byte lost or repeated between pieces aborts.
    if (line.empty() || line.back() != '\n' || line.size() > supervisor::kRecordLineLimit ||
        line.find('\n') != line.size() - 1 || input.substr(consumed, line.size()) != line) {
      std::abort();
    }
    consumed += line.size();
  }
  co_await reader.drain();

  // Reads shorten the first source's view, so the second pass over the same input needs a fresh
  // source and reader.
  PieceSource again(input, piece);
  supervisor::BufferedReader errors(again);
  auto message = co_await supervisor::read_startup_error(errors, [](std::string_view line) {
    // rfind with position 0 can match only at the start, so this is a prefix test.
    if (line.rfind("local_agent_unavailable stage=", 0) != 0) std::abort();
  });
  if (message && message->message.empty()) std::abort();
  co_await errors.drain();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (auto ready = supervisor::parse_ready_record(input)) {
    // Copied first because the next line moves the record away, after which its fingerprint can't
    // be relied on.
    const std::string claimed = ready->fingerprint;
    auto connection = supervisor::connection_from_ready(std::move(*ready));
    if (connection && connection->fingerprint != claimed) std::abort();
  }
  (void)supervisor::parse_paths_record(input);
  if (auto error = supervisor::parse_error_record(input)) {
    (void)supervisor::compose_error_message(*error);
  }
  if (auto fingerprint = supervisor::certificate_fingerprint(input)) {
    if (fingerprint->size() != 64) std::abort();
  }
  if (auto environment = host::shell_environment::parse(input)) {
    (void)host::shell_environment::clean_appimage_environment(std::move(*environment));
  }

  static boost::asio::io_context io;
  // The first byte sets the piece size but stays part of the input. % and * run left to right, so
  // 0 gives 1, 5 gives 1501 and 63 gives 18901; an empty input has no byte to read and takes 1.
  const std::size_t piece = size == 0 ? 1 : 1 + data[0] % 64 * 300;
  support::async::testing::run(io, read_all(input, piece));
  return 0;
}

/*
 * Turns the standard output and standard error of a child Agent into one answer: a readiness
 * record or an error. start_output_readers gives each pipe its own detached coroutine, which reads
 * lines through a BufferedReader, sends at most one value over a oneshot channel, closes the
 * channel and then drains the pipe. wait_for_readiness races the channels against a poll timer and
 * looks at the child's exit status when the timer fires. A good readiness record wins over an
 * error message, and an error message wins over a bare pipe failure or exit.
 */
#include "supervisor/readers.hpp"
#include "context/errors.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/async/timeout.hpp"

namespace orbivel_desktop::supervisor {
namespace asio = boost::asio;
using support::async::WaitError;

namespace {

// One byte more than a record may have, newline included, so an over-long line can be told from
// one that just fits: kRecordLineLimit bytes pass, and a line that reaches kReadLimit is refused.
constexpr std::size_t kReadLimit = kRecordLineLimit + 1;

constexpr std::string_view kUnreachableAgent =
    "Can\u2019t reach the running local Agent. Try connecting again. If it still fails, restart "
    "the Agent from the app or terminal that started it.";

// Returns the matching entry of the word list, not the text received, so the result stays valid
// after the record is gone and holds nothing outside the list. A missing value, a non-string and
// an unlisted word all become "unknown".
std::string_view normalised(const support::json::Value* value,
                            std::initializer_list<std::string_view> words) {
  const std::string* text = value ? value->if_string() : nullptr;
  if (!text) return "unknown";
  for (auto word : words) {
    if (*text == word) return word;
  }
  return "unknown";
}

// A missing value or one that is not an unsigned integer counts as 0, and large counts are capped:
// 5000 is reported as 1000.
std::uint64_t attempt_count(const support::json::Value* value) {
  const std::uint64_t* count = value ? value->if_u64() : nullptr;
  return count ? std::min<std::uint64_t>(*count, 1000) : 0;
}

// Owns the pipe for as long as it runs; the reader only refers to it. The first line alone decides
// readiness, and whether it parses or not, one value is sent.
asio::awaitable<void> standard_output_task(std::unique_ptr<PipeSource> source,
                                           support::async::OneshotSender<ReadyValue> sender) {
  BufferedReader reader(*source);
  std::string line;
  auto read = co_await read_bounded_line(reader, line);
  sender.send(read ? parse_ready_record(line) : ReadyValue(support::unexpected(read.error())));
  { auto done = std::move(sender); }
  // Later output is thrown away but still read. With nobody reading, the pipe would fill up and
  // the Agent would block in its own writes.
  co_await reader.drain();
}

asio::awaitable<void> standard_error_task(std::unique_ptr<PipeSource> source,
                                          support::async::OneshotSender<support::Error> sender,
                                          DiagnosticSink diagnostics) {
  BufferedReader reader(*source);
  auto message = co_await read_startup_error(reader, diagnostics);
  // Without a message nothing is sent, and the receiver learns of it from the closing of the
  // channel below.
  if (message) sender.send(std::move(*message));
  // Closed before draining: the wait learns at once that no message will come.
  { auto done = std::move(sender); }
  co_await reader.drain();
}

// What one pass of the readiness wait saw; several may have completed at once.
struct Pass {
  std::optional<ReadyValue> ready;
  bool ready_closed = false;
  std::optional<support::Error> error;
  bool error_closed = false;
  bool timer_fired = false;
};

// Any wait error other than closed, such as a receive cancelled because another one finished
// first, leaves the pass untouched, so the next pass simply receives again.
void take_ready(Pass& pass, support::Expected<ReadyValue, WaitError> result) {
  if (result) {
    pass.ready = std::move(*result);
  } else if (result.error() == WaitError::closed) {
    pass.ready_closed = true;
  }
}

void take_error(Pass& pass, support::Expected<support::Error, WaitError> result) {
  if (result) {
    pass.error = std::move(*result);
  } else if (result.error() == WaitError::closed) {
    pass.error_closed = true;
  }
}

// Waits until a channel or the timer completes. wait_for_one then cancels the rest, but the group
// reports only after all of its operations have ended, so no receive still uses the receivers once
// this returns.
asio::awaitable<Pass> one_pass(OutputReceivers& receivers, bool error_open,
                               asio::steady_timer::duration poll) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, poll);
  Pass pass;
  // The set of operations is fixed at compile time, so leaving out the error channel takes a
  // second group rather than a flag.
  if (error_open) {
    auto [order, ready_exception, ready, error_exception, error, timer_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, receivers.ready.receive(), asio::deferred),
            asio::co_spawn(executor, receivers.error.receive(), asio::deferred),
            timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    if (!ready_exception) take_ready(pass, std::move(ready));
    if (!error_exception) take_error(pass, std::move(error));
    // A timer cancelled because a channel came first reports an error; only a timer that ran out
    // counts as fired.
    pass.timer_fired = !timer_error;
  } else {
    auto [order, ready_exception, ready, timer_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, receivers.ready.receive(), asio::deferred),
            timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    if (!ready_exception) take_ready(pass, std::move(ready));
    pass.timer_fired = !timer_error;
  }
  co_return pass;
}

// The error channel's message if one comes within the grace period.
asio::awaitable<std::optional<support::Error>> error_within(OutputReceivers& receivers,
                                                            asio::steady_timer::duration grace) {
  auto message = co_await support::async::with_timeout(receivers.error.receive(), grace);
  // The outer result is empty on timeout and the inner one on a closed channel; both mean that
  // there is no message.
  if (message && *message) co_return std::move(**message);
  co_return std::nullopt;
}

}  // namespace

// The descriptor is released into pipe_, which leaves one owner to close it.
PipeSource::PipeSource(asio::any_io_executor executor, support::files::UniqueFd fd)
    : pipe_(std::move(executor), fd.release()) {}

asio::awaitable<support::Result<std::size_t>> PipeSource::read_some(char* data, std::size_t size) {
  auto [error, n] =
      co_await pipe_.async_read_some(asio::buffer(data, size), asio::as_tuple(asio::use_awaitable));
  // End of file is reported as zero bytes rather than as an error, which is what fill() turns into
  // false.
  if (error == asio::error::eof) co_return std::size_t{0};
  if (error) co_return support::fail(context::boost_error("supervisor.read_failed", error));
  co_return n;
}

BufferedReader::BufferedReader(ByteSource& source)
    : source_(source), buffer_(new char[kReaderBuffer]) {}

// Reads from the source only when the buffer is used up, so bytes left after one line serve the
// next. True means there is at least one byte to take, false means the end of the stream.
asio::awaitable<support::Result<bool>> BufferedReader::fill() {
  if (begin_ < end_) co_return true;
  auto n = co_await source_.read_some(buffer_.get(), kReaderBuffer);
  if (!n) co_return support::unexpected(std::move(n).error());
  begin_ = 0;
  end_ = std::min(*n, kReaderBuffer);
  co_return end_ > 0;
}

// Appends to line up to and including the next line feed, or until line holds limit bytes.
// Reaching the end of the stream is a success too, so the caller has to check how the line ends.
asio::awaitable<support::Result<void>> BufferedReader::read_until_line_feed(std::string& line,
                                                                            std::size_t limit) {
  while (line.size() < limit) {
    auto more = co_await fill();
    if (!more) co_return support::unexpected(std::move(more).error());
    if (!*more) co_return support::Result<void>();
    // Looks no further than the buffered bytes and the space left under the limit. With "ab\ncd"
    // buffered, the feed is at offset 2, three bytes are taken, and "cd" stays for the next call.
    const std::size_t room = std::min(end_ - begin_, limit - line.size());
    const char* start = buffer_.get() + begin_;
    const void* feed = std::memchr(start, '\n', room);
    const std::size_t take =
        feed ? static_cast<std::size_t>(static_cast<const char*>(feed) - start) + 1 : room;
    line.append(start, take);
    begin_ += take;
    if (feed) break;
  }
  co_return support::Result<void>();
}

asio::awaitable<void> BufferedReader::drain() {
  for (;;) {
    auto more = co_await fill();
    if (!more || !*more) co_return;
    begin_ = end_;
  }
}

// On success the line ends in a newline and is within the record limit. Nothing before the end of
// the stream, an over-long line and an unterminated last line are separate failures, and the size
// is tested before the newline.
asio::awaitable<support::Result<void>> read_bounded_line(BufferedReader& reader,
                                                         std::string& line) {
  line.clear();
  auto read = co_await reader.read_until_line_feed(line, kReadLimit);
  if (!read) co_return read;
  if (line.empty())
    co_return support::fail("supervisor.invalid_record", "Agent output closed before readiness");
  if (line.size() >= kReadLimit) {
    co_return support::fail("supervisor.invalid_record", "Agent protocol record exceeded 16 KiB");
  }
  if (line.back() != '\n') {
    co_return support::fail("supervisor.invalid_record",
                            "Agent protocol record was not newline terminated");
  }
  co_return support::Result<void>();
}

// Two kinds of record mean that a running Agent could not be reached, and they get one code and a
// fixed text for the user. Every other record keeps its code and reads as "code: message".
ComposedError compose_error_message(const ErrorRecord& record) {
  const bool unreachable =
      record.code == "local_agent_unavailable" ||
      (record.code == "startup_or_shutdown_failed" &&
       record.message ==
           "The existing local Agent did not become available; stop or repair it from its owner");
  if (!unreachable) return {record.code, record.code + ": " + record.message, std::nullopt};
  ComposedError out{"local_agent_unavailable", std::string(kUnreachableAgent), std::nullopt};
  if (record.diagnostic) {
    const auto& d = *record.diagnostic;
    auto stage = normalised(d.find("stage"),
                            {"tcp", "tls", "record", "websocket", "validation", "authentication"});
    auto reason =
        normalised(d.find("reason"),
                   {"timeout", "rejected", "read_failed", "write_failed", "not_published",
                    "invalid_address", "encoding_failed", "handshake_failed", "invalid_response",
                    "connection_failed", "invalid_certificate", "invalid_server_name",
                    "invalid_trust_record", "incompatible_protocol", "closed_before_welcome"});
    // Built only from listed words and a capped number. Stage "tls", an unlisted reason and 5000
    // attempts give "local_agent_unavailable stage=tls reason=unknown attempts=1000".
    out.diagnostic_line = "local_agent_unavailable stage=" + std::string(stage) +
                          " reason=" + std::string(reason) +
                          " attempts=" + std::to_string(attempt_count(d.find("attempts")));
  }
  return out;
}

// Carries on after a short write from where it stopped. A failed write drops the rest without a
// report.
void write_to_standard_error(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + written, text.size() - written);
    if (n <= 0) return;
    written += static_cast<std::size_t>(n);
  }
}

// Standard error may carry ordinary text too, so lines that are not an error record of the right
// version are passed over. The first real one ends the search.
asio::awaitable<std::optional<support::Error>> read_startup_error(
    BufferedReader& reader, const DiagnosticSink& diagnostics) {
  std::string line;
  for (;;) {
    auto read = co_await read_bounded_line(reader, line);
    // The end of the pipe, a read failure and an over-long line all end the search without a
    // message.
    if (!read) co_return std::nullopt;
    auto record = parse_error_record(line);
    if (!record || record->version != kRecordVersion || record->event != "error") continue;
    auto composed = compose_error_message(*record);
    if (composed.diagnostic_line && diagnostics) diagnostics(*composed.diagnostic_line);
    co_return support::Error(std::move(composed.code), std::move(composed.message));
  }
}

// The coroutines own their pipes and senders and run on past the wait for readiness, because they
// go on draining. The caller keeps just the two receivers.
OutputReceivers start_output_readers(asio::any_io_executor executor,
                                     support::files::UniqueFd standard_output,
                                     support::files::UniqueFd standard_error,
                                     DiagnosticSink diagnostics) {
  auto [ready_sender, ready_receiver] = support::async::make_oneshot<ReadyValue>();
  auto [error_sender, error_receiver] = support::async::make_oneshot<support::Error>();
  auto out = std::make_unique<PipeSource>(executor, std::move(standard_output));
  auto err = std::make_unique<PipeSource>(executor, std::move(standard_error));
  asio::co_spawn(executor, standard_output_task(std::move(out), std::move(ready_sender)),
                 asio::detached);
  asio::co_spawn(
      executor,
      standard_error_task(std::move(err), std::move(error_sender), std::move(diagnostics)),
      asio::detached);
  return OutputReceivers{std::move(ready_receiver), std::move(error_receiver)};
}

// Returns on the first decisive event. It sets no overall time limit of its own, so the caller has
// to put one around it.
asio::awaitable<ReadyValue> wait_for_readiness(OutputReceivers& receivers,
                                               host::ChildProcess& child,
                                               const ReadinessSettings& settings) {
  bool error_open = true;
  support::Error output_failure;
  for (;;) {
    Pass pass = co_await one_pass(receivers, error_open, settings.exit_poll);
    if (pass.ready && *pass.ready) co_return std::move(*pass.ready);
    if (pass.error) co_return support::unexpected(std::move(*pass.error));
    // An unusable first line or a closed output pipe is not reported yet: the Agent may be about
    // to explain itself on standard error, so the loop is left to give that message its grace
    // period.
    if (pass.ready || pass.ready_closed) {
      output_failure = pass.ready ? pass.ready->error()
                                  : support::Error("supervisor.invalid_record",
                                                   "The Agent output pipe closed before readiness");
      break;
    }
    // A closed channel completes at once on every receive, so keeping it in the group would make
    // the loop spin.
    if (pass.error_closed) error_open = false;
    if (!pass.timer_fired) continue;

    auto exited = child.try_exit_status();
    if (!exited) co_return support::unexpected(std::move(exited).error());
    if (!*exited) continue;
    // The exit can be seen before the last output has been read, so a record already in the pipe
    // gets the grace period to arrive. Three layers are checked in turn: the timeout, the channel
    // and the parse.
    auto late = co_await support::async::with_timeout(receivers.ready.receive(), settings.grace);
    if (late && *late && **late) co_return std::move(**late);
    if (error_open) {
      if (auto message = co_await error_within(receivers, settings.grace)) {
        co_return support::fail(std::move(*message));
      }
    }
    co_return support::fail("supervisor.agent_exited",
                            "The Agent exited before readiness (" + (*exited)->text() + ").");
  }
  if (error_open) {
    if (auto message = co_await error_within(receivers, settings.grace)) {
      co_return support::fail(std::move(*message));
    }
  }
  co_return support::unexpected(std::move(output_failure));
}

}  // namespace orbivel_desktop::supervisor

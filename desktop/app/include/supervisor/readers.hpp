// Readers of a launched agent's standard output and error, and the wait for its readiness.
//
// Lines are bounded: at most 16,384 bytes including the line feed, so a runaway child cannot make
// the desktop allocate without limit. Both readers read their pipe to its end even after they
// have what they came for, so the agent never writes into a closed pipe.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "host/child_process.hpp"
#include "supervisor/records.hpp"
#include "support/async/oneshot.hpp"
#include "support/error.hpp"
#include "support/files/unique_fd.hpp"

namespace orbivel_desktop::supervisor {

inline constexpr std::size_t kRecordLineLimit = 16384;  // the line feed included
inline constexpr std::size_t kReaderBuffer = 8192;

// Where a reader's bytes come from. read_some answers 0 at the end of input.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual boost::asio::awaitable<support::Result<std::size_t>> read_some(char* data,
                                                                         std::size_t size) = 0;
};

// A pipe from a child, read on the executor.
class PipeSource final : public ByteSource {
 public:
  PipeSource(boost::asio::any_io_executor executor, support::files::UniqueFd fd);
  boost::asio::awaitable<support::Result<std::size_t>> read_some(char* data,
                                                                 std::size_t size) override;

 private:
  boost::asio::posix::stream_descriptor pipe_;
};

// An 8 KiB buffer in front of a source.
class BufferedReader {
 public:
  explicit BufferedReader(ByteSource& source);

  // Appends to `line` up to and including the next line feed, at most `limit` bytes; false at
  // the end of input.
  boost::asio::awaitable<support::Result<void>> read_until_line_feed(std::string& line,
                                                                     std::size_t limit);
  // Reads and discards everything up to the end of input or a read error.
  boost::asio::awaitable<void> drain();

 private:
  boost::asio::awaitable<support::Result<bool>> fill();

  ByteSource& source_;
  std::unique_ptr<char[]> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// One line into `line` (cleared first): the line feed stays in it. Failures: the read error's
// text, "Agent output closed before readiness", "Agent protocol record exceeded 16 KiB",
// "Agent protocol record was not newline terminated".
boost::asio::awaitable<support::Result<void>> read_bounded_line(BufferedReader& reader,
                                                                std::string& line);

// The sentence shown for an agent's error record, and the diagnostic line the desktop writes on
// its own standard error for a failed reach of a running agent.
struct ComposedError {
  std::string code;  // the record's, or "local_agent_unavailable" for an agent out of reach
  std::string message;
  std::optional<std::string> diagnostic_line;
};
ComposedError compose_error_message(const ErrorRecord& record);

// Receives the desktop's own diagnostic lines (without line end); standard error by default.
using DiagnosticSink = std::function<void(std::string_view)>;
void write_to_standard_error(std::string_view line);

// Skips lines that are not error records of version 2 (an agent's log lines go nowhere) and
// answers the first record's message under the record's code; nothing when a read fails first.
boost::asio::awaitable<std::optional<support::Error>> read_startup_error(
    BufferedReader& reader, const DiagnosticSink& diagnostics = write_to_standard_error);

using ReadyValue = support::Result<ReadyRecord>;

struct OutputReceivers {
  support::async::OneshotReceiver<ReadyValue> ready;
  support::async::OneshotReceiver<support::Error> error;
};

// Starts the two reader tasks, which own the pipes and run on by themselves until the pipes
// close: standard output sends its first line's record (or the failure) and then drains;
// standard error sends the first error record's message and then drains.
OutputReceivers start_output_readers(boost::asio::any_io_executor executor,
                                     support::files::UniqueFd standard_output,
                                     support::files::UniqueFd standard_error,
                                     DiagnosticSink diagnostics = write_to_standard_error);

struct ReadinessSettings {
  std::chrono::steady_clock::duration exit_poll = std::chrono::milliseconds(100);
  // How long a reader still has after the other side failed or the child exited.
  std::chrono::steady_clock::duration grace = std::chrono::seconds(1);
};

// Watches both readers and the child until the agent is ready or has failed; the caller bounds
// the whole wait. The sentence explains a failure.
boost::asio::awaitable<ReadyValue> wait_for_readiness(OutputReceivers& receivers,
                                                      host::ChildProcess& child,
                                                      const ReadinessSettings& settings = {});

}  // namespace orbivel_desktop::supervisor

// A device as the end-to-end tests play it: one pinned websocket to the agent, admitted with a
// token, that sends requests and reads replies and session events. Whatever arrives while a
// reply is awaited (events, summaries, notifications) is kept for the reads that want it, and
// the agent's pings are answered, so nothing a test looks for is skipped.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "adapter_protocol/item.hpp"
#include "agent_protocol_contracts/rpc/envelope.hpp"
#include "device_kit/device_socket.hpp"

namespace orbivel_e2e {

namespace rpc = agent_protocol_contracts::rpc;

class Device {
 public:
  struct Options {
    std::uint16_t port = 0;
    std::string fingerprint;
    std::string token;
    std::string device_id;
    std::chrono::milliseconds time_limit{20000};  // for every call on the socket
    std::string source;  // the local address to connect from; empty: the system's choice
  };

  // Connects and says hello; the welcome, or the reason there was none.
  static std::variant<Device, std::string> connect(const Options& options);

  // Each sends one request and returns its reply, or nothing when none came in time.
  std::optional<rpc::AgentCommandAck> agent_command(const std::string& request_id,
                                                    const std::string& method,
                                                    const std::string& payload);
  std::optional<rpc::QueryReply> query(const std::string& request_id, const std::string& method,
                                       const std::string& payload = "{}");
  std::optional<rpc::CommandAck> command(const std::string& session_id,
                                         const std::string& command_id, const std::string& method,
                                         const std::string& payload);
  // Subscribes to a session's events after `cursor` (the seq of the newest event the device
  // holds); the catch-up's events are queued first. Without a cursor the catch-up is a history
  // page, and the events that follow are the ones stored after it.
  std::optional<rpc::Subscribed> subscribe(const std::string& session_id,
                                           std::optional<std::uint64_t> cursor);
  // Ends that subscription, then subscribes again after the newest event the device holds
  // (read or not): nothing of the session arrives between the two.
  std::optional<rpc::Subscribed> resubscribe(const std::string& session_id);
  // A Ping answered: the socket's round trip through the agent.
  bool ping(std::uint64_t nonce);
  // Sends without waiting for the reply (which is kept among the other envelopes).
  bool send_command(const std::string& session_id, const std::string& command_id,
                    const std::string& method, const std::string& payload);

  // The next session event; nothing when none came in time. A session's events come in seq
  // order, as a client keeps them. Each must arrive once, in a catch-up or live: one that
  // arrives again fails the test.
  std::optional<rpc::Event> next_event();
  // Events until one satisfies `last` (included); empty when the socket ended or time ran out.
  std::vector<rpc::Event> events_until(const std::function<bool(const rpc::Event&)>& last);

  // Transient stream output received so far.
  std::size_t stream_chunks() const { return stream_chunks_; }
  // The stream output received before the event arrived (taken by this device).
  std::size_t stream_chunks_before(const rpc::Event& event) const;
  // When the stream chunk of this index (counted as stream_chunks counts) was read, if it was.
  std::optional<std::chrono::steady_clock::time_point> stream_chunk_at(std::size_t index) const;

  // What this device read, in the order it read it: a session event (catch-ups included) or a
  // stream chunk, with the item the chunk's content belongs to.
  struct Arrival {
    std::string session_id;
    std::optional<std::uint64_t> event_seq;  // set for an event
    std::string chunk_item;                  // set for a stream chunk
  };
  const std::vector<Arrival>& arrivals() const { return arrivals_; }

  void close();

 private:
  explicit Device(device_kit::DeviceSocket socket) : socket_(std::move(socket)) {}
  // Reads one envelope into the queues; false when the socket ended.
  bool pump();
  // Queues a session event behind the session's lower seqs; a repeat fails the test.
  void take(rpc::Event event);
  template <typename T>
  std::optional<T> await(const std::function<bool(const T&)>& match);

  device_kit::DeviceSocket socket_;
  std::deque<rpc::Envelope> others_;
  std::deque<rpc::Event> events_;
  std::map<std::string, std::set<std::uint64_t>> taken_;  // seqs queued so far, per session
  std::size_t stream_chunks_ = 0;
  std::map<std::pair<std::string, std::uint64_t>, std::size_t> chunks_before_;
  std::vector<std::chrono::steady_clock::time_point> chunk_times_;
  std::vector<Arrival> arrivals_;
};

// The transcript item an event carries, when it carries one.
std::optional<adapter_protocol::item::Item> item_of(const rpc::Event& event);
// Whether the event settles a turn: a "turn" item in a terminal status.
bool settles_turn(const rpc::Event& event);

}  // namespace orbivel_e2e

namespace agent_protocol_contracts::rpc {
// How a test failure shows an event: its seq and its payload.
void PrintTo(const Event& event, std::ostream* out);
}  // namespace agent_protocol_contracts::rpc

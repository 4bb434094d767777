/*
 * Plays a client device over one websocket with no thread of its own: the socket is read only
 * while a call waits for something. pump() reads one message at a time and sorts it: session
 * events go to events_, pings are answered at once, stream chunks are just recorded, and other
 * envelopes with a body wait in others_. Requests are sent first and then matched by id in
 * await(), so replies may come in any order.
 */
#include "device.hpp"

#include <gtest/gtest.h>

#include "device_kit/envelopes.hpp"
#include "support/json/parse.hpp"

namespace orbivel_e2e {

std::variant<Device, std::string> Device::connect(const Options& options) {
  auto connected = device_kit::DeviceSocket::connect({.port = options.port,
                                                      .fingerprint = options.fingerprint,
                                                      .time_limit = options.time_limit,
                                                      .source = options.source});
  if (auto* error = std::get_if<std::string>(&connected)) return *error;
  Device device(std::move(std::get<device_kit::DeviceSocket>(connected)));
  // The hello goes out before the wait because the welcome answers it. Whatever arrives ahead of
  // the welcome is queued in this Device and moves out with it.
  if (!device.socket_.send(device_kit::hello(options.device_id, options.token))) {
    return std::string("hello not sent");
  }
  auto welcome = device.await<rpc::Welcome>([](const rpc::Welcome&) { return true; });
  if (!welcome) return std::string("no welcome");
  return device;
}

// True means reading may go on, not that something useful came: a ping or a chunk gives true as
// well, so callers loop and check their own queue again.
bool Device::pump() {
  auto received = socket_.receive();
  auto* envelope = std::get_if<rpc::Envelope>(&received);
  if (envelope == nullptr) return std::holds_alternative<device_kit::RawMessage>(received);
  // Dropping bodiless envelopes here is what lets await() dereference the body of each entry in
  // others_ unchecked.
  if (!envelope->body) return true;
  if (auto* ping = std::get_if<rpc::Ping>(&*envelope->body)) {
    socket_.send(device_kit::pong(ping->nonce));
  } else if (auto* event = std::get_if<rpc::Event>(&*envelope->body)) {
    take(std::move(*event));
  } else if (auto* chunk = std::get_if<rpc::StreamChunk>(&*envelope->body)) {
    ++stream_chunks_;
    chunk_times_.push_back(std::chrono::steady_clock::now());
    auto content = support::json::parse(chunk->payload);
    // `item` points into `content`, which has to outlive the push below. A payload that does not
    // parse, or has no string itemId, is recorded with an empty item.
    const support::json::Value* item = content ? content->find("itemId") : nullptr;
    arrivals_.push_back({chunk->session_id, std::nullopt,
                         item && item->if_string() ? *item->if_string() : std::string()});
  } else if (auto* subscribed = std::get_if<rpc::Subscribed>(&*envelope->body)) {
    // A session's catch-up events come before everything sent after it.
    if (subscribed->content) {
      if (auto* resume = std::get_if<rpc::SessionResume>(&*subscribed->content);
          resume && resume->body) {
        if (auto* delta = std::get_if<rpc::Delta>(&*resume->body)) {
          // Copied rather than moved, so the Subscribed reply handed to the caller still lists its
          // events.
          for (auto& event : delta->events) take(event);
        }
      }
    }
    others_.push_back(std::move(*envelope));
  } else {
    others_.push_back(std::move(*envelope));
  }
  return true;
}

// The set insert both records the seq and detects a repeat. A repeat is reported and dropped, so
// it never reaches events_.
void Device::take(rpc::Event event) {
  if (!taken_[event.session_id].insert(event.seq).second) {
    ADD_FAILURE() << "device received session " << event.session_id << " event #" << event.seq
                  << " twice";
    return;
  }
  // The chunk count is fixed at arrival: two chunks, this event, then a third chunk leaves the
  // event at 2.
  chunks_before_[{event.session_id, event.seq}] = stream_chunks_;
  arrivals_.push_back({event.session_id, event.seq, std::string()});
  // Walks back from the end to find the session's lowest queued seq above this one, skipping other
  // sessions. With A5, A7, B1 queued, A6 passes B1, marks A7, stops at A5 and is inserted before
  // A7. If no higher seq is queued, it goes to the end.
  auto at = events_.end();
  for (auto it = events_.end(); it != events_.begin();) {
    --it;
    if (it->session_id != event.session_id) continue;
    if (it->seq < event.seq) break;
    at = it;
  }
  events_.insert(at, std::move(event));
}

std::size_t Device::stream_chunks_before(const rpc::Event& event) const {
  auto found = chunks_before_.find({event.session_id, event.seq});
  return found == chunks_before_.end() ? 0 : found->second;
}

std::optional<std::chrono::steady_clock::time_point> Device::stream_chunk_at(
    std::size_t index) const {
  if (index >= chunk_times_.size()) return std::nullopt;
  return chunk_times_[index];
}

// Searches the kept envelopes first, since an earlier wait may already have read the reply, then
// reads one more message and searches again. Only the match is removed. T must be a type pump()
// puts in others_; waiting for rpc::Event would never match.
template <typename T>
std::optional<T> Device::await(const std::function<bool(const T&)>& match) {
  for (;;) {
    for (auto it = others_.begin(); it != others_.end(); ++it) {
      if (auto* body = std::get_if<T>(&*it->body); body && match(*body)) {
        T found = std::move(*body);
        others_.erase(it);
        return found;
      }
    }
    if (!pump()) return std::nullopt;
  }
}

bool Device::ping(std::uint64_t nonce) {
  // The nonce keeps a late pong for an earlier ping from counting as this one's answer.
  if (!socket_.send(device_kit::ping(nonce))) return false;
  return await<rpc::Pong>([nonce](const rpc::Pong& pong) { return pong.nonce == nonce; })
      .has_value();
}

std::optional<rpc::AgentCommandAck> Device::agent_command(const std::string& request_id,
                                                          const std::string& method,
                                                          const std::string& payload) {
  if (!socket_.send(device_kit::agent_command(request_id, method, payload))) return std::nullopt;
  return await<rpc::AgentCommandAck>(
      [&](const rpc::AgentCommandAck& ack) { return ack.request_id == request_id; });
}

std::optional<rpc::QueryReply> Device::query(const std::string& request_id,
                                             const std::string& method,
                                             const std::string& payload) {
  if (!socket_.send(device_kit::query(request_id, method, payload))) return std::nullopt;
  return await<rpc::QueryReply>(
      [&](const rpc::QueryReply& reply) { return reply.request_id == request_id; });
}

bool Device::send_command(const std::string& session_id, const std::string& command_id,
                          const std::string& method, const std::string& payload) {
  rpc::Envelope envelope{rpc::kProtocolMajor, rpc::kProtocolMinor,
                         rpc::Command{command_id, method, payload, session_id}};
  return socket_.send(envelope);
}

std::optional<rpc::CommandAck> Device::command(const std::string& session_id,
                                               const std::string& command_id,
                                               const std::string& method,
                                               const std::string& payload) {
  if (!send_command(session_id, command_id, method, payload)) return std::nullopt;
  return await<rpc::CommandAck>(
      [&](const rpc::CommandAck& ack) { return ack.command_id == command_id; });
}

std::optional<rpc::Subscribed> Device::subscribe(const std::string& session_id,
                                                 std::optional<std::uint64_t> cursor) {
  // Derived from the session alone, so resubscribe() can rebuild the same id: session s1 gives
  // sub-s1.
  const std::string id = "sub-" + session_id;
  rpc::Envelope envelope{rpc::kProtocolMajor, rpc::kProtocolMinor,
                         rpc::Subscribe{id, rpc::SessionSubscription{session_id, cursor}}};
  if (!socket_.send(envelope)) return std::nullopt;
  return await<rpc::Subscribed>(
      [&](const rpc::Subscribed& subscribed) { return subscribed.subscription_id == id; });
}

std::optional<rpc::Subscribed> Device::resubscribe(const std::string& session_id) {
  const std::string id = "sub-" + session_id;
  rpc::Envelope envelope{rpc::kProtocolMajor, rpc::kProtocolMinor, rpc::Unsubscribe{id}};
  if (!socket_.send(envelope)) return std::nullopt;
  if (!await<rpc::Unsubscribed>(
          [&](const rpc::Unsubscribed& done) { return done.subscription_id == id; })) {
    return std::nullopt;
  }
  // Looked up only after the Unsubscribed reply, when events that arrived during that wait are in
  // the set too. An older cursor could bring them again in the catch-up, which take() reports as a
  // failure. The set is ordered, so {3, 4, 7} gives cursor 7; an empty set gives no cursor.
  const auto& held = taken_[session_id];
  return subscribe(session_id,
                   held.empty() ? std::nullopt : std::optional<std::uint64_t>(*held.rbegin()));
}

std::optional<rpc::Event> Device::next_event() {
  while (events_.empty()) {
    if (!pump()) return std::nullopt;
  }
  rpc::Event event = std::move(events_.front());
  events_.pop_front();
  return event;
}

// Events read on the way are consumed even when the wait fails; they do not go back in the queue.
std::vector<rpc::Event> Device::events_until(const std::function<bool(const rpc::Event&)>& last) {
  std::vector<rpc::Event> events;
  while (auto event = next_event()) {
    events.push_back(std::move(*event));
    if (last(events.back())) return events;
  }
  return {};
}

void Device::close() {
  socket_.close();
}

std::optional<adapter_protocol::item::Item> item_of(const rpc::Event& event) {
  auto item = adapter_protocol::item::read_item_text(event.payload);
  if (!item) return std::nullopt;
  return std::move(*item);
}

bool settles_turn(const rpc::Event& event) {
  const auto item = item_of(event);
  return item && item->kind == adapter_protocol::item::kind::kTurn &&
         adapter_protocol::item::is_terminal(item->status);
}

}  // namespace orbivel_e2e

namespace agent_protocol_contracts::rpc {
// Stays in Event's own namespace because GoogleTest finds PrintTo by argument-dependent lookup.
void PrintTo(const Event& event, std::ostream* out) {
  *out << "#" << event.seq << " " << event.kind << " " << event.payload;
}
}  // namespace agent_protocol_contracts::rpc

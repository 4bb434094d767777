/*
 * Answers agent commands and queries with fixed Ok replies that carry the request's id, and can
 * park chosen requests on the thread that brought them. A test calls hold, sends its request,
 * calls wait_for_held to know it has arrived, acts, and then calls release. One mutex guards all
 * the state, and one condition variable wakes both the parked requests and the test.
 */
#include "lan/testing/fake_coordinator.hpp"

namespace orbivel_agent::lan::testing {
namespace rpc = agent_protocol_contracts::rpc;

namespace {
bool served_query(std::string_view method) {
  return method == "harness.info" || method == "harness.models" || method == "adapter.limits" ||
         method == "adapter.auth.get" || method == "session.permissions.get" ||
         method.starts_with("agent.");
}

rpc::Envelope reply_to(const rpc::Envelope& request, rpc::envelope::Body body) {
  rpc::Envelope reply;
  reply.protocol_major = request.protocol_major;
  reply.protocol_minor = request.protocol_minor;
  reply.body = std::move(body);
  return reply;
}
}  // namespace

void FakeCoordinator::hold(std::string method) {
  std::lock_guard lock(mutex_);
  held_methods_.insert(std::move(method));
}

void FakeCoordinator::release() {
  std::lock_guard lock(mutex_);
  held_methods_.clear();
  ++releases_;
  changed_.notify_all();
}

void FakeCoordinator::wait_for_held(std::size_t count) {
  std::unique_lock lock(mutex_);
  // Counts waiters across all held methods, and a released request leaves the count only once it
  // has woken.
  changed_.wait(lock, [&] { return waiting_ >= count; });
}

void FakeCoordinator::wait_if_held(const std::string& method) {
  std::unique_lock lock(mutex_);
  if (!held_methods_.contains(method)) return;
  // Waiting for the counter to change, not for the method to leave the set, keeps a released
  // request from being caught again. If it noted 3 and release() makes it 4, it goes on even when
  // hold() names the method again before it wakes.
  const std::uint64_t releases = releases_;
  ++waiting_;
  changed_.notify_all();
  changed_.wait(lock, [&] { return releases_ != releases; });
  --waiting_;
}

std::optional<std::vector<rpc::Envelope>> FakeCoordinator::handle_agent_connection(
    std::string_view, std::uint64_t, const rpc::Envelope& envelope) {
  if (!envelope.body) return std::nullopt;
  if (const auto* command = std::get_if<rpc::AgentCommand>(&*envelope.body)) {
    wait_if_held(command->method);
    rpc::AgentCommandAck ack;
    ack.request_id = command->request_id;
    ack.status = rpc::ReplyStatus::Ok;
    return std::vector{reply_to(envelope, std::move(ack))};
  }
  if (const auto* query = std::get_if<rpc::Query>(&*envelope.body)) {
    // Declined before the hold check, so holding an unserved query method here has no effect.
    if (!served_query(query->method)) return std::nullopt;
    wait_if_held(query->method);
    rpc::QueryReply reply;
    reply.request_id = query->request_id;
    reply.status = rpc::ReplyStatus::Ok;
    reply.payload = query->method;
    return std::vector{reply_to(envelope, std::move(reply))};
  }
  return std::nullopt;
}

rpc::Envelope FakeCoordinator::filesystem_query(const rpc::Envelope& envelope) {
  // The envelope must have a body holding a Query; std::get throws for any other alternative.
  const auto& query = std::get<rpc::Query>(*envelope.body);
  wait_if_held(query.method);
  rpc::QueryReply reply;
  reply.request_id = query.request_id;
  reply.status = rpc::ReplyStatus::Ok;
  reply.payload = "[]";
  return reply_to(envelope, std::move(reply));
}

void FakeCoordinator::authentication_disconnected(std::string_view device_id,
                                                  std::uint64_t connection) {
  std::lock_guard lock(mutex_);
  disconnected_.emplace_back(std::string(device_id), connection);
}

std::vector<std::pair<std::string, std::uint64_t>> FakeCoordinator::disconnected() {
  std::lock_guard lock(mutex_);
  return disconnected_;
}

}  // namespace orbivel_agent::lan::testing

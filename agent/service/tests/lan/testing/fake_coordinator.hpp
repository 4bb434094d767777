// A coordinator stand-in for connection tests, behind a router shaped like the agent's: the hub's
// rows, the session commands and the subscriptions go to the hub; the coordinator's and the
// runtime's queries, the queries beginning with "agent." and every agent command are served here
// (a QueryReply with the method as payload, an AgentCommandAck with status Ok; "[]" for a folder
// listing). Chosen methods can be held until the test lets them go, so that a test can act while
// a request is under way.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "agent_protocol_core/multi/hub/session_hub.hpp"
#include "router/router.hpp"

namespace orbivel_agent::lan::testing {

class FakeCoordinator : public std::enable_shared_from_this<FakeCoordinator> {
 public:
  ~FakeCoordinator();

  // Requests for these methods wait (on their worker) until `release` is called.
  void hold(std::string method);
  void release();
  // Blocks until `count` held requests are waiting.
  void wait_for_held(std::size_t count);

  // The router over `hub` and this stand-in; its work runs on `pool` (by default the stand-in's
  // own workers).
  std::shared_ptr<const router::Router> router(
      std::shared_ptr<agent_protocol_core::multi::hub::SessionHub> hub,
      boost::asio::any_io_executor pool = {});
  // The connection-end hook: records (device id, connection number).
  std::function<void(std::string_view, std::uint64_t)> ended();

  std::vector<std::pair<std::string, std::uint64_t>> disconnected();

 private:
  void wait_if_held(const std::string& method);

  boost::asio::thread_pool workers_{4};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> held_methods_;
  std::size_t waiting_ = 0;
  std::uint64_t releases_ = 0;
  std::vector<std::pair<std::string, std::uint64_t>> disconnected_;
};

}  // namespace orbivel_agent::lan::testing

// A device's request through the agent's router, as a connection hands it over, awaited: the
// replies the connection would send back (none: the request stays unanswered).
#pragma once

#include <cstdint>
#include <future>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "router/router.hpp"

namespace orbivel_agent::testing {

inline std::vector<agent_protocol_contracts::rpc::Envelope> route_request(
    const router::Router& routes, boost::asio::any_io_executor io, std::string device_id,
    std::uint64_t connection, agent_protocol_contracts::rpc::Envelope envelope) {
  auto answer = boost::asio::co_spawn(
      io,
      routes.route(router::Caller{std::move(device_id), connection, nullptr}, std::move(envelope)),
      boost::asio::use_future);
  if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    throw std::runtime_error("the routed request did not finish");
  }
  return answer.get().replies;
}

}  // namespace orbivel_agent::testing

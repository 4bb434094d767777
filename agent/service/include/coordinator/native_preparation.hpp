// Opening a provider session on an adapter to learn what the adapter reports for a workspace
// (its models, its current model) before any session of ours uses it.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "adapter_protocol/session.hpp"
#include "data_directory/error.hpp"
#include "harness/shared_bridge.hpp"
#include "support/expected.hpp"

namespace orbivel_agent::coordinator {

inline constexpr std::string_view kPreparationTimedOut = "Coding agent preparation timed out.";
inline constexpr std::string_view kPreparationStopped = "Coding agent preparation stopped.";

// "create_session" in `workspace_path` (no model, no reasoning), awaited for at most `limit`.
// The request runs in a task of its own: when the caller has stopped waiting for it (the limit
// passed, or the caller was cancelled) and the adapter still creates the session, the task
// closes it again so that nothing stays open on the adapter.
boost::asio::awaitable<
    support::Expected<adapter_protocol::capabilities::CreateSessionResult, Error>>
prepare_native(std::shared_ptr<harness::SharedBridge> bridge, std::string workspace_path,
               std::chrono::steady_clock::duration limit);

}  // namespace orbivel_agent::coordinator

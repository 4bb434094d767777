// The bodies of the page's socket and attachment-transfer commands.
#pragma once

#include <memory>

#include "main/dispatcher.hpp"
#include "transport/transport.hpp"

namespace orbivel_desktop::main {

// desktop_socket_open, desktop_socket_send, desktop_socket_close, desktop_agent_http_request and
// desktop_agent_http_cancel, all on `transport`.
void register_transport_commands(Dispatcher& dispatcher,
                                 std::shared_ptr<transport::Transport> transport);

}  // namespace orbivel_desktop::main

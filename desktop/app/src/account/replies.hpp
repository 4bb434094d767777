// The identity provider's and the control plane's replies as the sign-in and the renewal read
// them: one JSON object whose listed members must be there with their type; others are ignored.
#pragma once

#include <optional>

#include "account/hosted.hpp"
#include "account/saved_account.hpp"
#include "support/json/value.hpp"

namespace orbivel_desktop::account {

std::optional<Configuration> read_configuration(const support::json::Value& reply);
std::optional<hosted::Tokens> read_tokens(const support::json::Value& reply);
std::optional<hosted::Session> read_session(const support::json::Value& reply);

}  // namespace orbivel_desktop::account

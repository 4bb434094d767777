// Which attachments the agent will honour for an adapter: the adapter's own declaration, kept to
// the types the agent accepts and lowered to the agent's ceilings.
#pragma once

#include <string>
#include <string_view>

#include "adapter_protocol/attachment.hpp"
#include "data_directory/error.hpp"
#include "support/expected.hpp"

namespace orbivel_agent::harness::runtime {

// Agent-side ceilings of any adapter's limits.
inline constexpr std::uint32_t kMaxAttachmentCount = 10;
inline constexpr std::uint64_t kMaxAttachmentTotalBytes = 20'971'520;
inline constexpr std::uint64_t kMaxAttachmentImagePixels = 40'000'000;

// Not supported, nothing allowed, for `reason`.
adapter_protocol::capabilities::AttachmentCapabilities unsupported_attachment_capabilities(
    std::string_view reason);

// The adapter's answer to "attachment_capabilities" (or the request's error) made safe to use.
adapter_protocol::capabilities::AttachmentCapabilities negotiate_attachment_capabilities(
    const support::Expected<adapter_protocol::capabilities::AttachmentCapabilities, Error>&
        offered);

}  // namespace orbivel_agent::harness::runtime

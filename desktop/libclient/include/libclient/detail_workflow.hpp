// The saved-content panel of one expanded transcript item: the full recorded output read from
// the agent's history one piece at a time (first, next, try again), each piece checked against
// the request it answers, with a 15 s limit per load.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libclient/boundary.hpp"

namespace libclient {

// Declares a state machine driven by JSON events. Events enter through dispatch, the private steps
// take an Effects list by reference to add to, and snapshot reads the state without changing it.
// One Request type serves both the load in flight and the failed one.
inline constexpr std::uint32_t kDetailDeadlineMs = 15'000;
inline constexpr std::size_t kDetailChunkMaxBytes = 32'768;
inline constexpr std::string_view kDetailUnreadable =
    "Couldn’t read this saved content. Try again.";
inline constexpr std::string_view kDetailFailed =
    "Couldn’t load saved content. Check your connection and try again.";
inline constexpr std::string_view kDetailTooSlow =
    "Saved content took too long to load. Try again.";
inline constexpr std::string_view kDetailInterrupted =
    "Saved content couldn’t finish loading. Reconnect and try again.";

struct DetailKey {
  std::string scope;
  std::string session_id;
  std::string item_id;
  std::uint64_t snapshot_seq = 0;

  // Compares all four members, so the same item at snapshot_seq 7 and at 8 gives two different
  // keys.
  friend bool operator==(const DetailKey&, const DetailKey&) = default;
};

struct DetailContext {
  std::string scope;
  std::string session_id;
  bool connected = false;
  bool supported = false;
};

class DetailWorkflow {
 public:
  Outcome dispatch(const Json& event);
  Json snapshot() const;
  bool is_effect_current(const Json& effect) const;
  // Returns a reference into the workflow, so it must not outlive the object; copy the text to
  // keep it.
  const std::optional<std::string>& fatal() const { return fatal_; }

 private:
  using Effects = std::vector<Json>;

  struct Request {
    DetailKey key;
    std::uint32_t token = 0;
    std::uint64_t offset = 0;

    // The token counts too: asking again for the same key and offset under a new token makes an
    // unequal request.
    friend bool operator==(const Request&, const Request&) = default;
  };

  support::Result<void> apply(const Json& event, Effects& effects);
  Json body() const;
  void load(std::uint64_t offset, Effects& effects);
  void end_load(Effects& effects);
  void fail(std::string_view sentence, Effects& effects);
  void clear(Effects& effects);
  bool idle_ready() const;
  std::uint32_t next_token();

  DetailContext context_;
  std::optional<DetailKey> key_;
  // Unset differs from an empty string, which is text of zero length.
  std::optional<std::string> text_;
  std::uint64_t offset_ = 0;
  std::optional<std::string> error_;
  std::optional<Request> in_flight_;
  // Optional because 0 is itself a valid offset and could not mark absence.
  std::optional<std::uint64_t> next_offset_;
  std::optional<Request> failed_;
  bool closed_ = false;
  std::uint32_t tokens_ = 0;
  std::uint64_t revision_ = 0;
  Json shown_;
  std::optional<std::string> fatal_;
};

// The caller owns the returned instance; failure arrives in the Result.
support::Result<std::unique_ptr<Instance>> make_detail_workflow(const Json& args);

}  // namespace libclient

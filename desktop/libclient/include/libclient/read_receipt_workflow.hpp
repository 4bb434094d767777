// When to tell the agent that a session has been read: once its transcript is loaded up to the
// attention point and the conversation has been in view, at its end and focused for 200 ms; the
// mark is repeated with growing pauses (2 s doubling to 30 s) under one command id until a
// session summary shows the new read point.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libclient/boundary.hpp"

namespace libclient {

inline constexpr std::uint32_t kReadDwellMs = 200;
inline constexpr std::uint32_t kReadFirstPauseMs = 2'000;
inline constexpr std::uint32_t kReadLongestPauseMs = 30'000;

struct ReadReceiptKey {
  std::string scope;
  std::string session_id;
  std::uint64_t generation = 0;
  std::uint64_t revision = 0;

  friend bool operator==(const ReadReceiptKey&, const ReadReceiptKey&) = default;
};

struct ReadReceiptFacts {
  std::string scope;
  std::string session_id;
  bool connected = false;
  bool supported = false;
  bool fresh = false;
  bool read_only = false;
  std::uint64_t attention_seq = 0;
  std::uint64_t read_seq = 0;
  // From the conversation header.
  bool conversation_connected = false;
  bool conversation_loaded = false;
  bool conversation_read_only = false;
  bool has_newer = false;
  std::uint64_t generation = 0;
  std::uint64_t revision = 0;
  std::uint64_t read_through_seq = 0;
};

// "libclient.read:" + session id + ":" + seq: every repetition of one mark carries it.
std::string read_command_id(const std::string& session_id, std::uint64_t seq);

class ReadReceiptWorkflow {
 public:
  // {"effects"}: the workflow has no snapshot.
  Outcome dispatch(const Json& event);
  bool is_effect_current(const Json& effect) const;
  const std::optional<std::string>& fatal() const { return fatal_; }

 private:
  using Effects = std::vector<Json>;

  struct Pending {
    ReadReceiptKey key;
    std::uint32_t token = 0;
    std::uint64_t seq = 0;
    bool sent = false;
  };

  support::Result<void> apply(const Json& event, Effects& effects);
  bool eligible() const;
  Json request_json(const Pending& pending) const;
  void release(Effects& effects);
  std::uint32_t next_token();

  ReadReceiptFacts facts_;
  std::optional<ReadReceiptKey> viewport_;
  std::optional<Pending> pending_;
  std::uint32_t pause_ms_ = kReadFirstPauseMs;
  bool closed_ = false;
  std::uint32_t tokens_ = 0;
  std::optional<std::string> fatal_;
};

support::Result<std::unique_ptr<Instance>> make_read_receipt_workflow(const Json& args);

}  // namespace libclient

// The transcript of the selected session: history windows, window bounds, durable item events
// and live stream frames merged into one ordered list of items, within fixed limits. The page's
// host keeps its copy by patches (patch_since), so a streamed character costs one changed item.
// The workflow never reaches the agent itself: it asks for focus, older or latest history
// through "request" effects with a deadline, and learns the outcome from the next window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "libclient/boundary.hpp"

namespace libclient {

struct ConversationLimits {
  static constexpr std::size_t kItems = 1200;
  static constexpr std::size_t kTextBudget = 9'437'184;
  static constexpr std::size_t kWindowJson = 9'437'184;
  static constexpr std::size_t kDurablePayload = 1'048'576;
  static constexpr std::size_t kStreamPayload = 1'048'576;
  static constexpr std::size_t kPreviewText = 8'388'608;
  static constexpr std::size_t kPreviews = 1000;
  static constexpr std::size_t kStreams = 4000;
  static constexpr std::uint32_t kRequestDeadlineMs = 15'000;
  // Compaction of recorded bodies.
  static constexpr std::size_t kTextCut = 4096;
  static constexpr std::size_t kArrayCut = 32;
  static constexpr std::size_t kDepthCut = 12;
  static constexpr std::size_t kBodyBytes = 32'768;
};

inline constexpr std::string_view kConversationLoadFailed =
    "Can\u2019t load this conversation. Check the computer connection and try again.";
inline constexpr std::string_view kConversationCountersExhausted =
    "The conversation ran out of revisions; reopen it.";

struct ConversationItem {
  std::string session_id;
  std::string item_id;
  std::uint64_t first_seq = 0;
  std::uint64_t last_seq = 0;
  std::string kind;
  std::string status;
  std::optional<std::string> title;
  std::string content;
  std::optional<std::string> live_preview;
  bool preview_incomplete = false;

  std::size_t text_bytes() const;
  Json to_json() const;
  friend bool operator==(const ConversationItem&, const ConversationItem&) = default;
};

struct ConversationHeader {
  std::uint32_t revision = 0;
  std::uint32_t generation = 0;
  std::optional<std::string> session_id;
  std::uint64_t source_revision = 0;
  std::uint64_t read_through_seq = 0;
  bool connected = false;
  bool read_only = false;
  bool loaded = false;
  bool loading = false;
  bool has_more = false;
  bool has_newer = false;
  bool following_latest = false;
  bool can_load_older = false;
  bool can_retry = false;
  std::optional<std::string> error;

  Json to_json() const;
  friend bool operator==(const ConversationHeader&, const ConversationHeader&) = default;
};

// A recorded item (a window's history entry or a durable payload) as the transcript holds it:
// body and presentation compacted, the body written as `content`. Nothing when the record has
// no non-empty text "id".
std::optional<ConversationItem> convert_recorded_item(const Json& record, std::uint64_t first_seq,
                                                      std::uint64_t last_seq,
                                                      bool detail_available);

class ConversationWorkflow {
 public:
  // Where the counters start; tests start them near their end.
  struct Counters {
    std::uint32_t revision = 0;
    std::uint32_t generation = 0;
    std::uint32_t request = 0;
  };

  ConversationWorkflow() : ConversationWorkflow(Counters{}) {}
  explicit ConversationWorkflow(Counters start);

  // {"revision", "generation", "accepted", "effects"}; an event that cannot be read is refused
  // with a sentence, and so is every event once a counter ran out.
  Outcome dispatch(const Json& event);
  // Nothing when `revision` is the current one.
  std::optional<Json> patch_since(std::optional<std::uint32_t> revision);
  Json snapshot() const;
  const ConversationHeader& header() const { return header_; }
  bool is_effect_current(const Json& effect) const;

  std::size_t item_count() const { return items_.size(); }
  std::size_t text_budget() const { return budget_; }
  const ConversationItem* item(const std::string& id) const;

 private:
  struct Entry {
    ConversationItem item;
    std::size_t bytes = 0;
    // The channel whose text `item.live_preview` holds.
    std::string preview_channel;
    // The length of the preview the page was last sent, and whether the item has only grown
    // its preview since: then a patch sends the new text alone.
    std::optional<std::size_t> page_preview;
    bool grew_only = false;
  };
  struct Request {
    std::uint32_t token = 0;
    std::uint32_t generation = 0;
    std::string kind;
    std::string session_id;
  };
  struct Stream {
    std::uint64_t seq = 0;
    std::string item_id;
  };
  // The previews and streams one item has.
  struct Live {
    std::map<std::string, std::string> channels;
    std::set<std::string> streams;
  };
  using Effects = std::vector<Json>;
  enum class Upsert { stored, unchanged, refused };

  bool apply(const Json& event, Effects& effects);
  void touch();
  void recompute_abilities();
  bool selected(const std::string& session_id) const {
    return header_.session_id && *header_.session_id == session_id;
  }
  bool current(const Json& event) const;
  void issue(std::string_view kind, Effects& effects);
  void cancel_pending(Effects& effects);
  void fail_pending(Effects& effects);
  bool drop_previews();
  void clear_transcript();
  void forget_live(const std::string& item_id);
  void remove_item(const std::string& item_id);
  Upsert upsert(ConversationItem item);
  void rebuild_order();

  void on_context(const Json& event, Effects& effects);
  void on_reset_transport(Effects& effects);
  bool on_window(const Json& event, Effects& effects);
  bool on_bounds(const Json& event);
  bool on_durable(const Json& event);
  bool on_stream(const Json& event);
  void on_failure(const Json& event, Effects& effects);
  void on_close(Effects& effects);

  ConversationHeader header_;
  std::unordered_map<std::string, Entry> items_;
  std::vector<std::string> order_;
  std::unordered_map<std::string, std::size_t> position_;
  bool order_dirty_ = false;
  std::uint64_t order_version_ = 0;
  std::unordered_map<std::string, Stream> streams_;
  std::unordered_map<std::string, Live> live_;
  std::size_t preview_count_ = 0;
  std::size_t budget_ = 0;
  std::optional<Request> pending_;
  std::uint32_t request_counter_ = 0;
  bool closed_ = false;
  bool exhausted_ = false;

  // What the last patch carried, and what changed since.
  std::optional<std::uint32_t> patch_revision_;
  std::uint64_t patch_order_version_ = 0;
  std::unordered_set<std::string> patch_ids_;
  std::unordered_set<std::string> changed_;
  std::unordered_set<std::string> removed_;
};

support::Result<std::unique_ptr<Instance>> make_conversation_workflow(const Json& args);

}  // namespace libclient

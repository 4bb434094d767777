// The text streamed into open items, kept until each item settles so that it can be stored with
// it. Bounded both ways: an item keeps whole deltas up to a byte limit (later ones still stream
// but are not kept), and when more items than the limit hold text the oldest one is forgotten,
// so an adapter that never settles its items cannot grow it for ever.
#pragma once

#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace orbivel_agent::harness::runtime {

class StreamedText {
 public:
  StreamedText(std::size_t text_limit, std::size_t items_limit)
      : text_limit_(text_limit), items_limit_(items_limit) {}

  void append(const std::string& item_id, std::string_view delta) {
    auto it = entries_.find(item_id);
    if (it == entries_.end()) {
      if (items_limit_ == 0) return;
      if (entries_.size() >= items_limit_) {
        entries_.erase(order_.front());
        order_.pop_front();
      }
      order_.push_back(item_id);
      it = entries_.emplace(item_id, Entry{{}, std::prev(order_.end())}).first;
    }
    std::string& text = it->second.text;
    if (text.size() + delta.size() <= text_limit_) text.append(delta);
  }

  // The item's text, which is forgotten (none when nothing was streamed for it).
  std::optional<std::string> take(const std::string& item_id) {
    auto it = entries_.find(item_id);
    if (it == entries_.end()) return std::nullopt;
    std::string text = std::move(it->second.text);
    order_.erase(it->second.position);
    entries_.erase(it);
    return text;
  }

  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::string text;
    std::list<std::string>::iterator position;
  };
  std::size_t text_limit_;
  std::size_t items_limit_;
  std::list<std::string> order_;  // oldest first
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace orbivel_agent::harness::runtime

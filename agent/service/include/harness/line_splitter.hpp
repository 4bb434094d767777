// Cuts a byte stream into lines at LF without ever holding more than a bounded line.
//
// A line that grows beyond `hold_limit` bytes is marked over-long: its further bytes are
// dropped as they arrive and the line is skipped at its LF; reading then goes on with the next.
// One CR right before the LF is removed (it counts towards the limit while the line is held).
#pragma once

#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace orbivel_agent::harness {

class LineSplitter {
 public:
  explicit LineSplitter(std::size_t hold_limit) : hold_limit_(hold_limit) {}

  // Calls `on_line(std::string_view)` for every complete line in `bytes`; stops early and
  // returns false when `on_line` returns false.
  template <typename OnLine>
  bool feed(std::string_view bytes, OnLine&& on_line) {
    while (!bytes.empty()) {
      const void* lf = std::memchr(bytes.data(), '\n', bytes.size());
      const std::size_t take =
          lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - bytes.data()) : bytes.size();
      hold(bytes.substr(0, take));
      if (!lf) return true;
      bytes.remove_prefix(take + 1);
      const bool skipped = over_long_;
      std::string_view line(line_);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      bool go_on = true;
      if (!skipped) go_on = on_line(line);
      line_.clear();
      over_long_ = false;
      if (!go_on) return false;
    }
    return true;
  }

  // At the end of the stream: the unfinished last line, unless it was over-long.
  std::optional<std::string> finish() {
    if (over_long_ || line_.empty()) return std::nullopt;
    return std::move(line_);
  }

 private:
  void hold(std::string_view piece) {
    if (over_long_) return;
    if (line_.size() + piece.size() > hold_limit_) {
      over_long_ = true;
      line_.clear();
      line_.shrink_to_fit();
      return;
    }
    line_.append(piece);
  }

  std::size_t hold_limit_;
  std::string line_;
  bool over_long_ = false;
};

}  // namespace orbivel_agent::harness

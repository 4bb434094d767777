/*
 * Walks JSON values with an explicit stack instead of recursion, so deep nesting costs heap memory
 * and not call stack. The compact walk writes through a TextWriter and can stop once its output
 * passes a limit, which is also how a size is measured without writing a huge value in full. The
 * indented walk places brackets, commas and line breaks itself. Release takes a value apart level
 * by level. The writing walks keep iterators into the value, so it must not change meanwhile.
 */
#include "json_walk.hpp"

#include <utility>
#include <vector>

namespace agent_protocol_core::history::walk {
namespace json = support::json;
namespace {

// One open array or object and the next element or member to visit.
struct Frame {
  // Selects which iterator pair is in use; the other pair stays empty and is never compared.
  bool object = false;
  json::Array::const_iterator element;
  json::Array::const_iterator elements_end;
  json::Object::const_iterator member;
  json::Object::const_iterator members_end;
};

bool is_container(const json::Value& v) {
  return v.is_array() || v.is_object();
}

// `out` is null when the walk never stops early.
bool write_walk(const json::Value& v, json::TextWriter& w, const std::string* out,
                std::size_t stop_above) {
  std::vector<Frame> stack;
  auto open = [&](const json::Value& x) {
    if (const json::Array* a = x.if_array()) {
      w.begin_array();
      stack.push_back(Frame{false, a->begin(), a->end(), {}, {}});
    } else if (const json::Object* o = x.if_object()) {
      w.begin_object();
      stack.push_back(Frame{true, {}, {}, o->begin(), o->end()});
    } else {
      w.value(x);
    }
  };
  open(v);
  while (!stack.empty()) {
    // Tested once per step, so the output can pass the limit by a whole key and scalar before the
    // walk stops.
    if (out && out->size() > stop_above) return false;
    Frame& f = stack.back();
    if (f.object) {
      if (f.member == f.members_end) {
        w.end_object();
        stack.pop_back();
        continue;
      }
      const auto& member = *f.member++;
      w.key(member.first);
      open(member.second);  // may grow the stack: `f` is not used after this
    } else {
      if (f.element == f.elements_end) {
        w.end_array();
        stack.pop_back();
        continue;
      }
      open(*f.element++);
    }
  }
  // Catches what the loop's test misses, a lone scalar or the last closing bracket: with a limit
  // of 3, [12] stands at 3 bytes before its bracket and ends at 4.
  return !out || out->size() <= stop_above;
}

}  // namespace

void write_value(const json::Value& v, json::TextWriter& w) {
  write_walk(v, w, nullptr, kNoLimit);
}

// `out` must be the string that `w` appends to, and text already in it counts towards the limit.
bool write_value_within(const json::Value& v, json::TextWriter& w, const std::string& out,
                        std::size_t stop_above) {
  return write_walk(v, w, &out, stop_above);
}

Size compact_size(const json::Value& v, std::size_t limit, std::string& scratch) {
  scratch.clear();
  json::TextWriter w(scratch);
  Size size;
  size.within = write_value_within(v, w, scratch, limit);
  // After an early stop this covers only the part written so far, and `scratch` holds unfinished
  // JSON.
  size.valid = w.ok();
  if (size.within) size.bytes = scratch.size();
  return size;
}

void write_indented(const json::Value& v, std::string& out) {
  // As an example, [1,{}] becomes "[", then "1," and "{}" on lines indented by two spaces, then
  // "]" on its own line.
  std::vector<Frame> stack;
  auto line = [&](std::size_t level) {
    out.push_back('\n');
    out.append(2 * level, ' ');
  };
  auto open = [&](const json::Value& x) {
    if (const json::Array* a = x.if_array()) {
      out.push_back('[');
      stack.push_back(Frame{false, a->begin(), a->end(), {}, {}});
    } else if (const json::Object* o = x.if_object()) {
      out.push_back('{');
      stack.push_back(Frame{true, {}, {}, o->begin(), o->end()});
    } else {
      json::TextWriter w(out);  // a fresh writer puts no separator before the scalar
      w.value(x);
    }
  };
  open(v);
  while (!stack.empty()) {
    Frame& f = stack.back();
    const std::size_t level = stack.size();
    // Right after an opening bracket nothing has been written at this level: a finished value
    // never ends in '[' or '{'.
    const bool at_end = f.object ? f.member == f.members_end : f.element == f.elements_end;
    if (at_end) {
      // Must be read before the closing bracket is written; an empty container then stays on one
      // line.
      const bool empty = out.back() == (f.object ? '{' : '[');
      const char close = f.object ? '}' : ']';
      stack.pop_back();
      // `level` still counts the container being closed, so its bracket lines up with the line
      // that opened it.
      if (!empty) line(level - 1);
      out.push_back(close);
      continue;
    }
    if (out.back() != '[' && out.back() != '{') out.push_back(',');
    line(level);
    if (f.object) {
      // Advance the iterator before `open`, which may reallocate the stack and leave `f` dangling;
      // `member` refers into the value and stays valid.
      const auto& member = *f.member++;
      json::write_string(member.first, out);
      out += ": ";
      open(member.second);
    } else {
      open(*f.element++);
    }
  }
}

void release(json::Value&& v) {
  if (!is_container(v)) return;
  std::vector<json::Value> pending;
  pending.push_back(std::move(v));
  // Leaves the caller with a default value instead of a moved-from one.
  v = json::Value();
  while (!pending.empty()) {
    json::Value x = std::move(pending.back());
    pending.pop_back();
    if (json::Array* a = x.if_array()) {
      for (json::Value& e : *a) {
        // Nested containers move to the heap list before `x` is destroyed, so [[[]]] is freed in
        // three rounds rather than by nested destructors.
        if (is_container(e)) pending.push_back(std::move(e));
      }
    } else if (json::Object* o = x.if_object()) {
      for (auto& member : *o) {
        if (is_container(member.second)) pending.push_back(std::move(member.second));
      }
    }
    // `x` now holds only scalars and emptied containers: its destructor goes one level deep.
  }
}

}  // namespace agent_protocol_core::history::walk

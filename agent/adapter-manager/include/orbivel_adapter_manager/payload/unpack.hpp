// Unpacking a runtime artifact of each format into a sink, and the ordered walk over a
// directory artifact with its two visitors: the content digest and the copy.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "orbivel_adapter_manager/catalog/runtime_records.hpp"
#include "orbivel_adapter_manager/error.hpp"
#include "orbivel_adapter_manager/payload/sink.hpp"

namespace orbivel_adapter_manager::payload {

// `executable` names the single file of the "executable" format inside the payload.
Expected<void> unpack(catalog::RuntimeFormat format, const std::filesystem::path& artifact,
                      std::string_view executable, Sink& sink);

// The lower-case hexadecimal SHA-256 over every entry of the tree in byte order of names: a
// directory feeds ["path",true], a file ["path",false], its execute flag, its size as 8
// little-endian bytes and its content. Independent of the order the system lists entries in.
Expected<std::string> tree_digest(const std::filesystem::path& root);

// Copies a directory artifact into the sink, in the same order.
Expected<void> copy_tree(const std::filesystem::path& root, Sink& sink);

}  // namespace orbivel_adapter_manager::payload

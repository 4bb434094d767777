// The content rule of text attachments: valid UTF-8 without U+0000, checked as the file
// streams by.
#pragma once

#include <filesystem>

#include "store/error.hpp"

namespace orbivel_agent::store::attachments {

// The whole file is UTF-8 (else "invalid utf-8 sequence of <n> bytes from index <i>", or
// "incomplete utf-8 byte sequence from index <i>" when it ends inside a character) and holds
// no zero byte (else "text attachment contains a NUL byte"); validity is judged first.
StoreResult<void> check_text_file(const std::filesystem::path& path);

}  // namespace orbivel_agent::store::attachments

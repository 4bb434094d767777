// Diagnostics: single lines on standard error, and the records the program prints on standard
// output. Both streams are written under one process-wide lock, so a line is never torn by a
// concurrent writer and a record and a diagnostic never interleave inside one line.
//
// Every diagnostic on standard error is one line by contract, and its text often carries values
// from outside (device ids and names, paths, methods, adapter output). So the writer passes it
// through escape_line: what could break the line or rewrite the terminal it is shown on is
// written as text instead. A scalar that is a control character (U+0000 to U+001F, U+007F to
// U+009F), a line or paragraph separator (U+2028, U+2029) or a direction control (U+061C,
// U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069) becomes "\u" and four lowercase hex
// digits, as in a JSON string; a byte that is not part of well-formed UTF-8 becomes "\x" and
// two lowercase hex digits. All else, backslashes included, is kept, so a JSON line stays the
// same JSON. The writer adds the line feed. Records on standard output are written as given:
// they are the program's output and their writers own their form.
//
// Never pass secrets (tokens, credentials, sign-in answers) to these functions.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

namespace support::log {

// The line as the diagnostics writer prints it (see above).
std::string escape_line(std::string_view line);

// One line on standard error, escaped. A failed write is dropped: diagnostics must never fail
// the caller.
void write_line(std::string_view line);

// One record line on standard output. Returns false when the line could not be written (for
// example because the reader closed the pipe, which reports EPIPE here as long as the program
// ignores SIGPIPE, as ours do), since callers may have to stop on that.
bool write_stdout_line(std::string_view line);

// Formatted lines: "INFO ", "WARN " or "ERROR " followed by the message, or a plain sentence.
template <typename... Args>
void line(fmt::format_string<Args...> format, Args&&... args) {
  write_line(fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void info(fmt::format_string<Args...> format, Args&&... args) {
  write_line("INFO " + fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void warn(fmt::format_string<Args...> format, Args&&... args) {
  write_line("WARN " + fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void error(fmt::format_string<Args...> format, Args&&... args) {
  write_line("ERROR " + fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace support::log

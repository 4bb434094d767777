// Diagnostics: single lines on standard error, and the records the program prints on standard
// output. Both streams are written under one process-wide lock, so a line is never torn by a
// concurrent writer and a record and a diagnostic never interleave inside one line.
//
// The line is written as given; the writer adds the line feed. Never pass secrets (tokens,
// credentials, sign-in answers) to these functions.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

namespace support::log {

// One line on standard error. A failed write is dropped: diagnostics must never fail the caller.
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

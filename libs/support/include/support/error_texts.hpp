// A record of the error texts that leave a program, for the suite's guard that no system text
// changes by accident.
//
// When ORBIVEL_ERROR_TEXTS names a file, each call appends one line "edge\tcode\tmessage" to it
// (tabs, line breaks and backslashes escaped), with one write on a descriptor opened O_APPEND, so
// that the processes of a parallel test run can share the file. Unset, a call costs one getenv.
// The edges call it where an error leaves for a peer: the agent's reply envelopes and HTTP error
// bodies, the desktop's command failures, libclient's C boundary. Nothing is recorded under
// emscripten, where the page has no such file.
#pragma once

#include <string>
#include <string_view>

#ifndef __EMSCRIPTEN__
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#endif

namespace support {

inline void escape_error_text(std::string_view text, std::string& out) {
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
}

inline void record_error_text(std::string_view edge, std::string_view code,
                              std::string_view message) {
#ifdef __EMSCRIPTEN__
  (void)edge;
  (void)code;
  (void)message;
#else
  const char* path = std::getenv("ORBIVEL_ERROR_TEXTS");
  if (!path || !*path) return;
  std::string line;
  escape_error_text(edge, line);
  line += '\t';
  escape_error_text(code, line);
  line += '\t';
  escape_error_text(message, line);
  line += '\n';
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // One write keeps a line whole beside other processes' lines; a short write only loses a line.
  [[maybe_unused]] const auto written = ::write(fd, line.data(), line.size());
  ::close(fd);
#endif
}

}  // namespace support

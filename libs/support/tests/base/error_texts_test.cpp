#include "support/error_texts.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace {

// Points the record at a file of this test's own for the test's length, and back after: the
// suite's own record must not hold what this test writes.
class RecordedTo {
 public:
  explicit RecordedTo(const std::filesystem::path& file) {
    if (const char* was = std::getenv("ORBIVEL_ERROR_TEXTS")) previous_ = was;
    ::setenv("ORBIVEL_ERROR_TEXTS", file.c_str(), 1);
  }
  ~RecordedTo() {
    if (previous_) {
      ::setenv("ORBIVEL_ERROR_TEXTS", previous_->c_str(), 1);
    } else {
      ::unsetenv("ORBIVEL_ERROR_TEXTS");
    }
  }

 private:
  std::optional<std::string> previous_;
};

std::string read(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ErrorTexts, EachTextIsOneLineWithWhatCouldSplitItEscaped) {
  const auto file = std::filesystem::temp_directory_path() /
                    ("error-texts-" + std::to_string(::getpid()) + ".log");
  std::filesystem::remove(file);
  {
    RecordedTo recorded(file);
    support::record_error_text("agent.reply", "session.unknown", "No such session.");
    support::record_error_text("desktop", "", "two\tcolumns\nand a line\\break\r");
  }
  EXPECT_EQ(read(file),
            "agent.reply\tsession.unknown\tNo such session.\n"
            "desktop\t\ttwo\\tcolumns\\nand a line\\\\break\\r\n");
  std::filesystem::remove(file);
}

}  // namespace

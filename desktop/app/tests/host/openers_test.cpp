/*
 * Checks how a target is handed to the desktop's opener programs: which commands are tried, in
 * which order, and how the target is written for each. Small scripts stand in for the openers and
 * log how they were called.
 */
#include <gtest/gtest.h>

#include "host/shell_environment.hpp"
#include "testing/process_fixture.hpp"

namespace orbivel_desktop::host::shell_environment {
namespace {

namespace fs = std::filesystem;

TEST(OpenerCandidatesTest, ArgumentForms) {
  // A target starting with a dash would be read as an option, so it becomes "./-x", or follows
  // "--" for kde-open.
  const std::vector<OpenerCommand> dashed = {{"xdg-open", {"./-x"}},
                                             {"gio", {"open", "./-x"}},
                                             {"gnome-open", {"./-x"}},
                                             {"kde-open", {"--", "-x"}}};
  EXPECT_EQ(opener_candidates("-x", false), dashed);
  auto url = opener_candidates("https://example.test/a?b=1&c", true);
  // With true, wslview joins in front of the four usual openers.
  ASSERT_EQ(url.size(), 5u);
  EXPECT_EQ(url[0], (OpenerCommand{"wslview", {"https://example.test/a?b=1&c"}}));
  EXPECT_EQ(url[1].args, std::vector<std::string>{"https://example.test/a?b=1&c"});
}

// Openers that log their arguments, one per line, in a folder that is the children's PATH.
class OpenerTest : public ::testing::Test {
 protected:
  void install(const std::string& name) {
    // The log is overwritten on each run, so it shows just the latest opener.
    testing::write_script(dir_.path() / name, "printf '%s\\n' " + name + " \"$@\" > \"$LOG\"\n");
  }
  std::string open_logged(std::string_view target) {
    Environment env = {{"PATH", dir_.path().string()}, {"LOG", log_.string()}};
    auto child = start_opener(opener_candidates(target, false), env);
    if (!child) return child.error().message;
    (void)child->wait();
    return testing::read_file(log_);
  }
  testing::TempDir dir_;
  // Must stay declared after dir_, whose path it uses when initialised.
  fs::path log_ = dir_.path() / "log";
};

TEST_F(OpenerTest, FirstOpenerThatStartsOpensTheTarget) {
  EXPECT_EQ(open_logged("-x"), "Could not open system application");
  // Openers are installed from least to most preferred, so each new one must take over from the
  // last.
  install("kde-open");
  EXPECT_EQ(open_logged("-x"), "kde-open\n--\n-x\n");
  install("gio");
  EXPECT_EQ(open_logged("-x"), "gio\nopen\n./-x\n");
  install("xdg-open");
  EXPECT_EQ(open_logged("https://example.test/"), "xdg-open\nhttps://example.test/\n");
}

TEST(OpenPathTest, MissingFileIsUnavailable) {
  auto r = open_path("/nonexistent/orbivel-file");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "File is unavailable");
}

}  // namespace
}  // namespace orbivel_desktop::host::shell_environment

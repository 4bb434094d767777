// The desktop's file, folder and presentation commands through the dispatcher, on real files.
#include "main/desktop_commands.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "main/dispatcher.hpp"
#include "main/parts.hpp"
#include "shell/app.hpp"
#include "shell/file_drop.hpp"
#include "support/json/write.hpp"

namespace main = orbivel_desktop::main;
namespace shell = orbivel_desktop::shell;
namespace json = support::json;

namespace {

// Answers the folder picker with whatever `folder` holds at the time of the call, so a test can
// change the outcome between two calls. Saving always counts as dismissed.
class ScriptedDialogs final : public shell::Dialogs {
 public:
  // Holds one of three outcomes: nullopt for a dismissed dialog, a path, or an error.
  shell::DialogChoice folder = std::nullopt;
  boost::asio::awaitable<shell::DialogChoice> pick_folder(std::string) override {
    co_return folder;
  }
  boost::asio::awaitable<shell::DialogChoice> save_file(std::string, std::string) override {
    co_return std::nullopt;
  }
};

// Registers the commands with scripted dialogs, a cache below a temporary root and an opener that
// only records paths. Tests go through call(), which blocks on a future without pumping a main
// loop, so these commands have to finish without one.
class DesktopCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("orbivel-desktop-commands-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root_);
    app_.set_dialogs(dialogs_);
    main::DesktopCommandsSettings settings;
    settings.cache_directory = root_ / "cache";
    // Replaces the real opener: nothing is launched, and the recorded paths show what would have
    // been opened.
    settings.open_path = [this](const std::filesystem::path& path) -> support::Result<void> {
      // The command may run on another thread than the test's, so the list is changed under the
      // lock.
      std::lock_guard lock(mutex_);
      opened_.push_back(path);
      return {};
    };
    main::Parts parts;
    parts.app = &app_;
    parts.dispatcher = dispatcher_;
    parts.drops = drops_;
    parts.presentations = std::make_shared<shell::Presentations>();
    main::register_desktop_commands(parts, std::move(settings));
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // The body's answer: its JSON text, or "error: ", the error's code and its message's JSON text.
  std::string call(std::string command, json::Value args,
                   std::optional<shell::RawBody> body = std::nullopt) {
    std::promise<main::Result> answer;
    auto future = answer.get_future();
    shell::Invocation invocation;
    invocation.command = std::move(command);
    invocation.args = std::move(args);
    invocation.body = std::move(body);
    invocation.window = "main";
    EXPECT_TRUE(dispatcher_->dispatch(std::move(invocation),
                                      [&](main::Result r) { answer.set_value(std::move(r)); }));
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return "<none>";
    auto result = future.get();
    return result ? *result
                  : "error: " + result.error().code + " " +
                        support::json::to_text(support::json::Value(result.error().message));
  }

  std::filesystem::path root_;
  shell::App app_{shell::AppSettings{"app.orbivel.DesktopCommandsTest"}};
  // Takes app_ in its initializer, so the declaration order of the two matters.
  std::shared_ptr<main::Dispatcher> dispatcher_ = std::make_shared<main::Dispatcher>(app_);
  std::shared_ptr<shell::FileDropAccess> drops_ = std::make_shared<shell::FileDropAccess>();
  std::shared_ptr<ScriptedDialogs> dialogs_ = std::make_shared<ScriptedDialogs>();
  std::mutex mutex_;
  std::vector<std::filesystem::path> opened_;
};

TEST_F(DesktopCommandsTest, DroppedFilesAreReadOnceForTheWindowTheyWereDroppedOn) {
  auto file = (root_ / "note.txt").string();
  std::ofstream(file) << "hi";
  // The window matches the one call() puts in each invocation. "/other" is granted but never
  // requested, so it must not appear in the answer.
  drops_->grant("main", {file, "/other"});
  json::Value args = json::Object{{"paths", json::Array{file}}};
  EXPECT_EQ(call("desktop_read_dropped_files", args),
            R"([{"name":"note.txt","mimeType":"text/plain","bytes":[104,105]}])");
  // The first read used up the grant, so the same request is now refused although the file still
  // exists.
  EXPECT_EQ(call("desktop_read_dropped_files", args),
            R"(error: drop.not_granted "Drop these files onto the composer again.")");

  // A fresh grant gets the request past the permission check, so that the missing file is what
  // fails. The path in the message is quoted, and call() writes the message as JSON, which is why
  // the expected quotes are escaped.
  drops_->grant("main", {file});
  std::filesystem::remove(file);
  EXPECT_EQ(call("desktop_read_dropped_files", args),
            "error: files.unreadable \"Could not read attachment file \\\"" + file +
                "\\\": No such file or directory\"");
}

TEST_F(DesktopCommandsTest, TheFolderPickerAnswersThePathNullOrTheDialogsError) {
  // `folder` still has its initial nullopt, so this is the dismissed dialog.
  EXPECT_EQ(call("desktop_pick_workspace_folder", json::Object{}), "null");
  dialogs_->folder = root_ / "work space";
  std::string expected;
  // The temporary directory differs between systems, so the expected text comes from the JSON
  // writer rather than a literal.
  json::write_string((root_ / "work space").string(), expected);
  EXPECT_EQ(call("desktop_pick_workspace_folder", json::Object{}), expected);
  // The byte 0xff never occurs in UTF-8, so this path cannot be put into a JSON string and has to
  // be answered as an error.
  dialogs_->folder = root_ / "bad\xff";
  EXPECT_EQ(call("desktop_pick_workspace_folder", json::Object{}),
            R"(error: failed "The selected folder path is not UTF-8.")");
  // A location the dialog cannot name as a local path: its own text, not a dismissal.
  dialogs_->folder =
      support::fail("dialog.not_local", "The chosen location sftp://host/ is not a local path");
  EXPECT_EQ(call("desktop_pick_workspace_folder", json::Object{}),
            R"(error: dialog.not_local "The chosen location sftp://host/ is not a local path")");
}

TEST_F(DesktopCommandsTest, APresentationOpensACopyUnlessCancelledFirst) {
  // The id, action and name travel as headers because the body itself is the attachment's bytes;
  // the command's arguments stay empty.
  auto body = [](std::string id, std::string action) {
    return shell::RawBody{"bytes",
                          {{"x-orbivel-id", std::move(id)},
                           {"x-orbivel-action", std::move(action)},
                           {"x-orbivel-name", "report.pdf"}}};
  };
  EXPECT_EQ(call("desktop_present_attachment", json::Object{}, body("a", "open")), "true");
  // Stops the test here if nothing was opened, since the next line indexes the first entry.
  ASSERT_EQ(opened_.size(), 1u);
  // Only the directory is compared, which leaves the name of the copy open.
  EXPECT_EQ(opened_[0].parent_path(), root_ / "cache" / "attachment-view");

  // The cancellation arrives before any presentation with id "b". It is answered normally and
  // remembered, so the next presentation with that id is refused.
  EXPECT_EQ(call("desktop_cancel_attachment_presentation", json::Object{{"id", "b"}}), "null");
  EXPECT_EQ(call("desktop_present_attachment", json::Object{}, body("b", "open")),
            R"(error: attachment.cancelled "File presentation cancelled")");
  // The finished presentation took its entry along: the id can be used again.
  EXPECT_EQ(call("desktop_present_attachment", json::Object{}, body("b", "open")), "true");
  // Actions are matched by exact case: "open" works above, while "Open" is invalid.
  EXPECT_EQ(call("desktop_present_attachment", json::Object{}, body("c", "Open")),
            R"(error: attachment.invalid "Invalid attachment")");
  // The two are "a" and the second "b"; the cancelled and the invalid presentation opened nothing.
  EXPECT_EQ(opened_.size(), 2u);
}

}  // namespace

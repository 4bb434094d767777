// An adapter owner over a store in a temporary directory whose packages come from the fake
// catalog service on loopback, with waits for its background installs and removals.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "fake_catalog/adapter_package.hpp"
#include "fake_catalog/fake_catalog.hpp"
#include "managed_adapters/managed_adapters.hpp"
#include "support/json/write.hpp"
#include "testing/temp_dir.hpp"

namespace orbivel_agent::managed_adapters::testing {

namespace fs = std::filesystem;
namespace json = support::json;

// Holds a transfer of the fake catalog in the middle until released.
struct Gate {
  std::promise<void> reached_promise;
  std::shared_future<void> reached = reached_promise.get_future().share();
  std::promise<void> release_promise;
  std::shared_future<void> released = release_promise.get_future().share();

  // A reply that sends the head and `after` body bytes, then waits for `release`.
  static fake_catalog::Reply hold(const std::shared_ptr<Gate>& gate, std::string body,
                                  std::size_t after) {
    return fake_catalog::Reply{.body = std::move(body),
                               .pause =
                                   [gate] {
                                     gate->reached_promise.set_value();
                                     gate->released.wait();
                                   },
                               .pause_after = after};
  }
  void release() { release_promise.set_value(); }
};

class OperationsTest : public ::testing::Test {
 protected:
  ~OperationsTest() override {
    // Background work must not outlive the counters it reports to.
    std::unique_lock held(mutex_);
    changed_.wait_for(held, std::chrono::seconds(30), [&] { return started_ == finished_; });
  }

  Settings settings() {
    Settings s;
    s.on_operation_done = [this](const std::string& id) {
      std::lock_guard held(mutex_);
      ++done_[id];
      ++finished_;
      changed_.notify_all();
    };
    return s;
  }

  am::catalog::Catalog catalog_of(const std::vector<json::Value>& records) {
    auto parsed = am::catalog::Catalog::parse(fake_catalog::catalog_text(records));
    EXPECT_TRUE(parsed) << parsed.error().chain();
    return parsed ? std::move(*parsed) : am::catalog::Catalog{};
  }

  std::shared_ptr<ManagedAdapters> open(const std::vector<json::Value>& records) {
    auto opened = ManagedAdapters::open(root, catalog_of(records), settings());
    EXPECT_TRUE(opened) << opened.error().message;
    return opened ? *opened : nullptr;
  }

  // Starts an install or a removal and counts it for the waits.
  support::Expected<void, Error> install(ManagedAdapters& owner, const std::string& id,
                                         const std::string& request_id) {
    auto started = owner.start_install(id, request_id);
    if (started) count_started();
    return started;
  }
  support::Expected<void, Error> remove(ManagedAdapters& owner, const std::string& id) {
    auto started = owner.remove(id);
    if (started) count_started();
    return started;
  }

  // Waits until `count` operations of `id` have ended in all.
  void await_done(const std::string& id, int count) {
    std::unique_lock held(mutex_);
    ASSERT_TRUE(
        changed_.wait_for(held, std::chrono::seconds(30), [&] { return done_[id] >= count; }))
        << "operation " << count << " of " << id << " did not end";
  }

  static json::Value entry_of(const json::Value& snapshot, std::string_view id) {
    for (const auto& entry : *snapshot.find("entries")->if_array()) {
      if (*entry.find("id")->if_string() == id) return entry;
    }
    return nullptr;
  }
  static std::string text(const json::Value* v) { return v ? json::to_text(*v) : "<absent>"; }
  static std::string operation_text(ManagedAdapters& owner, std::string_view id) {
    const auto entry = entry_of(owner.snapshot(), id);
    return entry.is_null() ? "<no entry>" : text(entry.find("operation"));
  }

  orbivel_agent::testing::TempDir temp;
  fs::path root = temp / "adapters";
  fake_catalog::FakeCatalog service;

 private:
  void count_started() {
    std::lock_guard held(mutex_);
    ++started_;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, int> done_;
  int started_ = 0;
  int finished_ = 0;
};

}  // namespace orbivel_agent::managed_adapters::testing

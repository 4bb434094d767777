// The sidebar's cost at 1,000 and 5,000 sessions: one summary change handed to the page as a
// navigation patch, and one search keystroke, beside baselines measured in the same run: the
// full snapshot the patch replaces, and a bare ASCII lower-case-and-find over the same titles.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "libclient/library_workflow.hpp"
#include "support/json/parse.hpp"
#include "support/json/write.hpp"

namespace {

using libclient::Json;

// Synthetic sessions and workspaces are built as JSON events and dispatched to a LibraryWorkflow,
// and the time to turn its answer into text is measured. Each workflow benchmark runs prepare
// first, so its loop starts with every session idle. Events are built before the loop, which
// alternates between two of them so that consecutive iterations never dispatch the same one. The
// patch loops carry a revision from one iteration to the next, so each patch is asked for from the
// state the previous iteration left.
constexpr int kWorkspaces = 20;
const char* const kWords[] = {"Release",  "plan",   "Fix",    "flaky", "tests",
                              "Refactor", "parser", "Écrire", "notes", "Deploy",
                              "staging",  "Review", "patch"};

// Steps through the 13 entries of kWords, so the words repeat every 13 sessions and the number
// keeps titles distinct. For n = 1 the indexes are 7, 12 and 17 % 13 = 4, giving "Écrire patch
// tests #1".
std::string title(int n) {
  std::string out;
  for (int w = 0; w < 3; ++w) {
    if (w) out += ' ';
    out += kWords[(n * 7 + w * 5) % std::size(kWords)];
  }
  return out + " #" + std::to_string(n);
}

Json session(int n, const std::string& status) {
  Json value;
  value["id"] = Json("s-" + std::to_string(n));
  // Sessions are dealt out in turn, so session 23 goes to w3. These ids must match the ones
  // catalog() gives its workspaces.
  value["workspace_id"] = Json("w" + std::to_string(n % kWorkspaces));
  value["title"] = Json(title(n));
  value["status"] = Json(status);
  value["last_activity_at"] = Json(static_cast<std::uint64_t>(1'000'000 + n));
  value["needs_input"] = Json(false);
  value["responding"] = Json(status == "running");
  value["unread"] = Json(n % 11 == 0);
  value["cached"] = Json(false);
  return value;
}

// Carries the complete session list whatever changed, with at most one session running. A changed
// of -1 matches no n and leaves all of them idle; update(1000, 500) marks only s-500.
Json update(int sessions, int changed) {
  Json source;
  source["workspaces"] = Json(support::json::Array{});
  source["sessions"] = Json(support::json::Array{});
  for (int n = 0; n < sessions; ++n)
    source["sessions"].push_back(session(n, n == changed ? "running" : "idle"));
  for (const char* flag : {"visibility_supported", "connected", "writable", "trash_supported"})
    source[flag] = Json(true);
  source["creating"] = Json(false);
  source["loading"] = Json(false);
  source["busy_session_ids"] = Json(support::json::Array{});
  Json event;
  event["type"] = Json("update");
  event["source"] = std::move(source);
  return event;
}

Json catalog() {
  Json event;
  event["type"] = Json("catalog_loaded");
  event["token"] = Json(1);
  event["workspaces"] = Json(support::json::Array{});
  for (int w = 0; w < kWorkspaces; ++w) {
    Json workspace;
    workspace["id"] = Json("w" + std::to_string(w));
    workspace["name"] = Json("Workspace " + std::to_string(w));
    workspace["path"] = Json("/src/workspace-" + std::to_string(w));
    workspace["hidden"] = Json(false);
    event["workspaces"].push_back(std::move(workspace));
  }
  return event;
}

// A workflow with its catalog and a page copy at the current revision.
void prepare(libclient::LibraryWorkflow& workflow, int sessions) {
  (void)workflow.dispatch(update(sessions, -1));
  (void)workflow.dispatch(catalog());
  (void)workflow.navigation_patch(std::nullopt);
}

// The snapshot must hold "revision" as an unsigned integer, because both lookups are dereferenced
// directly.
std::uint64_t current(libclient::LibraryWorkflow& workflow) {
  return *workflow.snapshot().find("revision")->if_u64();
}

std::uint64_t revision(const libclient::Outcome& transition) {
  return *transition->find("revision")->if_u64();
}

// Baseline: everything, as a page without patches would receive it.
void BM_FullSnapshot(benchmark::State& state) {
  const int sessions = static_cast<int>(state.range(0));
  libclient::LibraryWorkflow workflow;
  prepare(workflow, sessions);
  // From the idle start, even turns set the middle session running and odd turns set it back, so
  // each dispatch changes one session: s-500 of 1,000.
  const Json changed[2] = {update(sessions, sessions / 2), update(sessions, -1)};
  int turn = 0;
  for (auto _ : state) {
    (void)workflow.dispatch(changed[turn++ % 2]);
    std::string text = support::json::to_text(workflow.snapshot());
    benchmark::DoNotOptimize(text);
  }
}

// One session starts responding: the update, then the patch the page merges.
void BM_PatchOneSessionChanged(benchmark::State& state) {
  const int sessions = static_cast<int>(state.range(0));
  libclient::LibraryWorkflow workflow;
  prepare(workflow, sessions);
  const Json changed[2] = {update(sessions, sessions / 2), update(sessions, -1)};
  std::uint64_t seen = current(workflow);
  int turn = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto transition = workflow.dispatch(changed[turn++ % 2]);
    std::string text = support::json::to_text(workflow.navigation_patch(seen));
    // Advanced only after the patch is taken, which must start from the revision before this
    // dispatch; moved earlier, it would ask for changes since the state just reached.
    seen = revision(transition);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  // Overwritten on every turn, so this is the size of the last patch, not an average.
  state.counters["patch_bytes"] = static_cast<double>(bytes);
}

// Baseline: lower-case every title in ASCII and look for the query.
void BM_SearchBaseline(benchmark::State& state) {
  const int sessions = static_cast<int>(state.range(0));
  std::vector<std::string> titles;
  for (int n = 0; n < sessions; ++n)
    titles.push_back(title(n) + " workspace " + std::to_string(n % kWorkspaces));
  // Each word occurs in three of every 13 titles: among 1,000, "plan" is found in 231 and "flaky"
  // in 230.
  const std::string queries[2] = {"plan", "flaky"};
  int turn = 0;
  for (auto _ : state) {
    const std::string& query = queries[turn++ % 2];
    int found = 0;
    for (const auto& text : titles) {
      std::string lowered = text;
      // The lambda takes unsigned char because tolower is undefined for negative values, which the
      // bytes of "É" are where char is signed.
      std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      found += lowered.find(query) != std::string::npos;
    }
    benchmark::DoNotOptimize(found);
  }
}

// One keystroke of the search: the event, then the patch of the filtered tree.
void BM_Search(benchmark::State& state) {
  const int sessions = static_cast<int>(state.range(0));
  libclient::LibraryWorkflow workflow;
  prepare(workflow, sessions);
  Json queries[2];
  for (int n = 0; n < 2; ++n) {
    queries[n]["type"] = Json("search");
    queries[n]["query"] = Json(n == 0 ? "  PLAN " : "flaky");
  }
  std::uint64_t seen = current(workflow);
  int turn = 0;
  for (auto _ : state) {
    const auto transition = workflow.dispatch(queries[turn++ % 2]);
    std::string text = support::json::to_text(workflow.navigation_patch(seen));
    seen = revision(transition);
    benchmark::DoNotOptimize(text);
  }
}

BENCHMARK(BM_FullSnapshot)->Arg(1000)->Arg(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PatchOneSessionChanged)->Arg(1000)->Arg(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SearchBaseline)->Arg(1000)->Arg(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Search)->Arg(1000)->Arg(5000)->Unit(benchmark::kMicrosecond);

}  // namespace

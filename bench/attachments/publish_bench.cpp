// Publishing attachments: a 20 MiB text file and a 12-megapixel JPEG through the whole
// publication (hashing, content checks, decode, preview, syncs and the row update), each
// against a baseline over the same bytes in the same run: one SHA-256 pass over the text file,
// and a plain full libjpeg decode of the JPEG. A drain of 1,000 queued attachments shows the
// cost of the deletion queue with its single directory sync.
//
// peak_rss_mib is the process's peak resident size after the benchmark; run one benchmark per
// process (--benchmark_filter) to read it for that benchmark alone.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

#include <jpeglib.h>

#include "store/attachments.hpp"
#include "store/images/fixtures.hpp"
#include "store/schema.hpp"
#include "support/crypto/sha256.hpp"
#include "support/encoding/hex.hpp"

namespace {

namespace fs = std::filesystem;
namespace attachments = orbivel_agent::store::attachments;
namespace images = orbivel_agent::store::images;
using orbivel_agent::store::SqliteStore;

std::string sha256_hex(std::string_view bytes) {
  auto digest = support::crypto::sha256(bytes);
  return support::encoding::hex_encode(support::encoding::ByteView(digest->data(), digest->size()));
}

double peak_rss_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// A store on a real database file, with one session.
struct Bench {
  Bench() {
    dir = fs::temp_directory_path() / ("orbivel-bench-attachments-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto opened = orbivel_agent::store::schema::open_with_attachment_root(
        (dir / "agent.sqlite").string(), dir / "attachments");
    if (!opened) throw std::runtime_error(opened.error().message);
    store.emplace(std::move(*opened));
    auto locked = store->lock();
    auto insert = locked.connection().prepare(
        "INSERT INTO session_meta (session_id, workspace_id, harness, title, updated_at) "
        "VALUES ('s1', 'w1', 'fake', 'bench', 0)");
    if (!insert || !insert->run()) throw std::runtime_error("session insert failed");
  }
  ~Bench() {
    store.reset();
    fs::remove_all(dir);
  }

  // One announced upload staged with `bytes`; the id.
  std::pair<std::string, attachments::StagedFile> staged(std::string_view mime,
                                                         const std::string& bytes,
                                                         const std::string& digest) {
    auto upload = attachments::begin_attachment_upload(
        *store, "s1", "dev-1", std::to_string(next_key++), "file", mime, bytes.size(), digest);
    if (!upload) throw std::runtime_error(upload.error().message);
    auto file = attachments::staged_attachment_file(*store, upload->id);
    if (!file || !file->write(bytes) || !file->sync()) throw std::runtime_error("staging failed");
    return {upload->id, std::move(*file)};
  }

  fs::path dir;
  std::optional<SqliteStore> store;
  int next_key = 0;
};

// Mostly ASCII prose with some two- and three-byte characters, as notes and logs look.
std::string text_20mib() {
  const std::string line = "Line of notes with caf\xc3\xa9, na\xc3\xafve and \xe2\x82\xac signs.\n";
  std::string text;
  text.reserve(attachments::kMaxAttachmentBytes);
  while (text.size() + line.size() <= attachments::kMaxAttachmentBytes) text += line;
  text.append(attachments::kMaxAttachmentBytes - text.size(), 'x');
  return text;
}

// 4000 x 3000 with gradients and noise, so the file has a photograph's entropy.
std::string jpeg_12mp() {
  images::RgbaImage image{4000, 3000, std::vector<std::uint8_t>(4000u * 3000u * 4)};
  std::mt19937 noise(7);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      std::uint8_t* p = image.pixels.data() + (std::size_t{y} * image.width + x) * 4;
      const unsigned n = noise() % 24;
      p[0] = static_cast<std::uint8_t>((x * 255 / image.width + n) & 0xff);
      p[1] = static_cast<std::uint8_t>((y * 255 / image.height + n) & 0xff);
      p[2] = static_cast<std::uint8_t>(((x + y) / 28 + n) & 0xff);
      p[3] = 255;
    }
  }
  return images::fixtures::jpeg(image, 90);
}

void BM_PublishText20MiB(benchmark::State& state) {
  Bench bench;
  const std::string text = text_20mib();
  const std::string digest = sha256_hex(text);
  for (auto _ : state) {
    state.PauseTiming();
    auto [id, file] = bench.staged("text/plain", text, digest);
    state.ResumeTiming();
    auto record = attachments::publish_attachment_upload(*bench.store, "s1", "dev-1", id,
                                                         std::move(file), digest);
    if (!record) state.SkipWithError(record.error().message.c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["peak_rss_mib"] = peak_rss_mib();
}
BENCHMARK(BM_PublishText20MiB)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_BaselineHashText20MiB(benchmark::State& state) {
  Bench bench;
  const std::string text = text_20mib();
  const fs::path path = bench.dir / "text";
  images::fixtures::write_file(path, text);
  for (auto _ : state) {
    auto digest = attachments::sha256_file(path);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BaselineHashText20MiB)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_PublishJpeg12MP(benchmark::State& state) {
  Bench bench;
  const std::string jpeg = jpeg_12mp();
  const std::string digest = sha256_hex(jpeg);
  for (auto _ : state) {
    state.PauseTiming();
    auto [id, file] = bench.staged("image/jpeg", jpeg, digest);
    state.ResumeTiming();
    auto record = attachments::publish_attachment_upload(*bench.store, "s1", "dev-1", id,
                                                         std::move(file), digest);
    if (!record) state.SkipWithError(record.error().message.c_str());
  }
  state.counters["file_mib"] = static_cast<double>(jpeg.size()) / (1024.0 * 1024.0);
  state.counters["peak_rss_mib"] = peak_rss_mib();
}
BENCHMARK(BM_PublishJpeg12MP)->Unit(benchmark::kMillisecond)->MinTime(3);

// libjpeg alone: the full-size decode to RGBA that publication's decoder also does.
void BM_BaselineDecodeJpeg12MP(benchmark::State& state) {
  const std::string jpeg = jpeg_12mp();
  std::vector<std::uint8_t> pixels(4000u * 3000u * 4);
  for (auto _ : state) {
    jpeg_decompress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size());
    jpeg_read_header(&info, TRUE);
    info.out_color_space = JCS_EXT_RGBA;
    jpeg_start_decompress(&info);
    while (info.output_scanline < info.output_height) {
      JSAMPROW row = pixels.data() + std::size_t{info.output_scanline} * info.output_width * 4;
      jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    benchmark::DoNotOptimize(pixels.data());
  }
}
BENCHMARK(BM_BaselineDecodeJpeg12MP)->Unit(benchmark::kMillisecond)->MinTime(3);

// 1,000 deleted attachments whose three files each are removed, with one directory sync.
void BM_DrainThousand(benchmark::State& state) {
  Bench bench;
  for (auto _ : state) {
    state.PauseTiming();
    // The queue filled in one transaction: a commit per row would cost far more than the drain.
    auto queued = bench.store->write([](orbivel_agent::store::sqlite::Connection& connection)
                                         -> orbivel_agent::store::StoreResult<void> {
      for (int i = 0; i < 1000; ++i) {
        char id[53];
        std::snprintf(id, sizeof id, "att_%048x", i);
        auto insert = connection.prepare("INSERT INTO attachment_deletions (id) VALUES (?1)");
        SUPPORT_RETURN_IF_ERROR(insert);
        insert->text(1, id);
        auto ran = insert->run();
        SUPPORT_RETURN_IF_ERROR(ran);
      }
      return {};
    });
    if (!queued) throw std::runtime_error("queue insert failed");
    for (int i = 0; i < 1000; ++i) {
      char id[53];
      std::snprintf(id, sizeof id, "att_%048x", i);
      for (const char* suffix : {".bin", ".preview.png"}) {
        images::fixtures::write_file(bench.store->attachment_root() / (std::string(id) + suffix),
                                     "x");
      }
    }
    state.ResumeTiming();
    auto drained = attachments::cleanup_attachment_deletions(*bench.store);
    if (!drained) state.SkipWithError(drained.error().message.c_str());
  }
}
BENCHMARK(BM_DrainThousand)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

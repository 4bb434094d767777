// asset-serve as browser tests use it: a real child on 127.0.0.1, asked over real sockets, and
// Debian's chromium loading the fixture page through it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <regex>

#include "child_process.hpp"
#include "test_support.hpp"

namespace orbivel_desktop::context {
namespace {

namespace fs = std::filesystem;

// googletest builds a new fixture for each test, so every test talks to its own child. The child
// starts while server_ is being constructed, before SetUp runs, and the destructor of server_
// kills and reaps it.
class AssetServe : public ::testing::Test {
 protected:
  void SetUp() override {
    // This blocks until the child has written a whole line, so no test connects before the address
    // is known.
    const std::string line = server_.read_line();
    std::smatch match;
    ASSERT_TRUE(
        std::regex_match(line, match, std::regex("listening on (http://127\\.0\\.0\\.1:(\\d+)/)")))
        << line;
    base_ = match[1];
    port_ = static_cast<std::uint16_t>(std::stoi(match[2]));
  }

  // The whole response to one request sent as written.
  std::string request(const std::string& text) const {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string out;
    // A failed connect or a short send leaves the result empty, so the caller's expectations fail.
    // MSG_NOSIGNAL turns a write to a closed socket into an error instead of a SIGPIPE that would
    // end the test program.
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size())) {
      char buffer[65536];
      // The end of the response is the server closing the connection, not a Content-Length. A
      // connection kept open would block here.
      for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;)
        out.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return out;
  }

  std::string get(std::string_view path) const {
    return request("GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }

  // The false keeps the child's standard error out of the pipe, so the first line read is the
  // address and not a log message.
  testing::Child server_{{ORBIVEL_ASSET_SERVE, "--fixture"}, false};
  std::string base_;
  std::uint16_t port_ = 0;
};

TEST_F(AssetServe, SendsTheSchemeHandlersAnswers) {
  const std::string page = get("/connect?x=1");
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\n")) << page;
  EXPECT_NE(page.find("\r\nContent-Type: text/html\r\n"), std::string::npos);
  // The match stops at 'sha256- because the digest follows the content of the fixture's bundle.
  EXPECT_NE(page.find("\r\nContent-Security-Policy: default-src 'self'; script-src 'self' "
                      "'unsafe-inline' 'wasm-unsafe-eval' 'sha256-"),
            std::string::npos);
  EXPECT_NE(page.find("\r\nAccess-Control-Allow-Origin: orbivel://app\r\n"), std::string::npos);
  // /connect?x=1 names no file: the query is dropped and the page document comes back byte for
  // byte.
  EXPECT_TRUE(page.ends_with("\r\n\r\n" +
                             testing::read_file(fs::path(ORBIVEL_CONTEXT_FIXTURE) / "index.html")));

  const std::string wasm = get("/assets/libclient.wasm");
  EXPECT_NE(wasm.find("\r\nContent-Type: application/wasm\r\n"), std::string::npos);
  EXPECT_EQ(wasm.find("Content-Security-Policy"), std::string::npos);

  EXPECT_TRUE(request("POST / HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 405 "));
  EXPECT_TRUE(request("nonsense\r\n\r\n").starts_with("HTTP/1.1 400 "));
  // A HEAD answer has to stop at the blank line that ends the headers.
  const std::string head = request("HEAD / HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
}

// The served policy in a real browser: the page's own module script and both WebAssembly
// modules run, script injected inline and inline handlers do not.
TEST_F(AssetServe, ChromiumEnforcesThePolicy) {
  const fs::path chromium = "/usr/bin/chromium";
  if (!fs::exists(chromium)) GTEST_SKIP() << "no chromium here";
  testing::TempDir profile;
  // run() merges standard error into the output, so browser messages may surround the dumped DOM;
  // hence a search below and not a full match.
  const testing::Run browser = testing::run(
      {chromium.string(), "--headless", "--no-sandbox", "--disable-gpu",
       "--disable-background-networking", "--disable-component-update", "--no-first-run",
       "--disable-sync", "--disable-extensions", "--user-data-dir=" + profile.path().string(),
       "--virtual-time-budget=20000", "--dump-dom", base_});
  ASSERT_EQ(browser.status, 0) << browser.output;
  std::smatch match;
  // The report is JSON as element text. HTML serialisation leaves double quotes in text alone, so
  // the strings below can be looked for as written.
  ASSERT_TRUE(
      std::regex_search(browser.output, match, std::regex("<pre id=\"report\">([^<]*)</pre>")))
      << browser.output;
  const std::string report = match[1];
  EXPECT_NE(report.find("\"secure\":true"), std::string::npos) << report;
  EXPECT_NE(report.find("\"subtle\":true"), std::string::npos) << report;
  EXPECT_NE(report.find("\"inline\":\"blocked\""), std::string::npos) << report;
  EXPECT_NE(report.find("\"handler\":\"blocked\""), std::string::npos) << report;
  EXPECT_NE(report.find("\"wasm\":{\"libclient\":\"compiled\",\"orbivel_core\":\"compiled\"}"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("\"connect\":\"text/html\""), std::string::npos) << report;
  // Exactly the two injections were refused, nothing the page needs.
  EXPECT_NE(report.find("\"violations\":[\"script-src-elem\",\"script-src-attr\"]"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("\"done\":true"), std::string::npos) << report;
}

}  // namespace
}  // namespace orbivel_desktop::context

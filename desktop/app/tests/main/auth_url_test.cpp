#include <gtest/gtest.h>

#include "main/dispatcher.hpp"
#include "main/windows.hpp"

namespace main = orbivel_desktop::main;

TEST(AuthenticationUrl, OnlyPlainWebAddressesWithAHostAndNoCredentialsPass) {
  const std::string long_path = "https://sign-in.example/" + std::string(8192 - 24, 'a');
  ASSERT_EQ(long_path.size(), 8192u);
  struct Case {
    std::string url;
    bool accepted;
  };
  const Case cases[] = {
      {"https://sign-in.example/authorize?state=1#x", true},
      {"HTTPS://Sign-In.Example/", true},  // the parser lowers the scheme
      {"http://127.0.0.1:8080/cb", true},
      {"http://[::1]:43100/", true},
      {"https:sign-in.example/path", true},  // special schemes need no slashes
      {"http://@sign-in.example/", true},    // an empty user name is no user name
      {long_path, true},
      {long_path + "a", false},  // 8193 bytes
      {"https://user@sign-in.example/", false},
      {"https://user:secret@sign-in.example/", false},
      {"https://:secret@sign-in.example/", false},
      {"mailto:someone@sign-in.example", false},
      {"/relative/reference", false},
      {"//sign-in.example/", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"https:///", false},
      {"https://sign-in.example:99999/", false},
      {"https://sign-in.example:8x/", false},
      {"https://exa<mple.example/", false},
      {"https://sign-in.example%2Fevil/", false},
      {"https://999.1.1.1/", false},
      {"https://0x7f.1/", true},
      {"https://b\xc3\xbc\x63her.example/", false},  // hosts outside ASCII are refused
      // Raw texts a parser would have cleaned before checking, opened as they are otherwise.
      {" https://sign-in.example/", false},
      {"https://sign-in.example/\n", false},
      {"ht\ttps://sign-in.example/", false},
      {"https://sign-in.example/a b", false},
      {"https://sign-in.example/\x7f", false},
      {std::string("https://sign-in.example/\0", 25), false},
      {"https://user\t@sign-in.example/", false},
  };
  for (const auto& c : cases) {
    auto checked = main::check_authentication_url(c.url);
    EXPECT_EQ(checked.has_value(), c.accepted) << c.url;
    if (!checked) {
      EXPECT_EQ(checked.error().message, "Invalid browser URL");
    }
  }
}

TEST(WindowTitle, ControlCharactersGoAndTheNameKeepsAHundredCharacters) {
  struct Case {
    std::string name;
    std::string title;
  };
  const std::string em = " \u2014 Orbivel";
  const Case cases[] = {
      {"Build box", "Build box" + em},
      {"\x01\x1f\x7f\u0085\u009f", em},
      {"a\tb\nc", "abc" + em},
      {std::string(150, 'x'), std::string(100, 'x') + em},
      {std::string(99, 'x') + "\u00e9\u00e9", std::string(99, 'x') + "\u00e9" + em},
      {"  spaced  ", "  spaced  " + em},
      {"", em},
  };
  for (const auto& c : cases) EXPECT_EQ(main::windows::window_title(c.name), c.title) << c.name;
}

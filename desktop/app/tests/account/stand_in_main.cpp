// desktop-account-stand-in: the hosted control plane and identity provider for a browser test of
// the sign-in, over real TLS on 127.0.0.1, with the system browser's part played on request.
//
//   desktop-account-stand-in <authority pem file>
//
// Writes the certificate authority that signs the stand-in's certificate to the file, then
// prints "control-plane <base address>". Each line "open <address>" read from its input is an
// address the desktop asked the system browser to open: the identity provider issues a code for
// its challenge and the browser sends the redirect to the loopback listener it names; then it
// prints "followed <status line of the listener's reply>". Ends at the end of its input.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "browser.hpp"
#include "fixtures.hpp"

namespace account = orbivel_desktop::account;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: desktop-account-stand-in <authority pem file>\n");
    return 2;
  }
  account::testing::TlsControlPlane stand_in;
  {
    std::ofstream pem(argv[1], std::ios::binary | std::ios::trunc);
    pem << stand_in.authority.authority_pem;
    if (!pem) {
      std::fprintf(stderr, "desktop-account-stand-in: cannot write %s\n", argv[1]);
      return 1;
    }
  }
  std::cout << "control-plane " << stand_in.plane.base_url() << std::endl;

  account::testing::Browser browser(stand_in.plane);
  const account::Opener open = browser.opener();
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.starts_with("open ")) continue;
    std::string status = "none";
    if (open(line.substr(5))) {
      const auto replies = browser.replies();
      if (!replies.empty()) status = replies.back().substr(0, replies.back().find("\r\n"));
    }
    std::cout << "followed " << status << std::endl;
  }
  return 0;
}

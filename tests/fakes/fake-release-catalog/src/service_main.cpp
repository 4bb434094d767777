// fake-release-catalog-service: the release catalog on loopback HTTPS as a program, for tests in
// other languages. Its self-updater endpoint offers one AppImage to an installation running
// <running> on <target>, signed by a minisign key made on the spot:
//
//   fake-release-catalog-service <folder> <running> <offered> <target>
//
// Writes the authority to trust as <folder>/authority.pem, the public key's base64 as
// <folder>/updater.key and the offered installer's bytes as <folder>/offered.AppImage. Prints
// "ready <base address>" once it answers, then for each line read on its standard input prints
// the paths requested so far as one line, "requests <path> <path> ...". Ends when its standard
// input ends.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "fake_release_catalog/release_catalog.hpp"

namespace {

bool write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) std::fprintf(stderr, "fake-release-catalog-service: cannot write %s\n", path.c_str());
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr,
                 "usage: fake-release-catalog-service <folder> <running> <offered> <target>\n");
    return 2;
  }
  const std::string folder = argv[1];
  const std::string running = argv[2];
  const std::string offered = argv[3];
  const std::string target = argv[4];
  fake_release_catalog::ReleaseCatalog catalog;
  fake_release_catalog::SigningKey key;
  const std::string installer = "#!/bin/sh\necho 'Orbivel " + offered + "'\n";
  const std::string filename = "Orbivel_" + offered + ".AppImage";
  const std::string url = catalog.serve_installer(offered, target, filename, installer);
  fake_catalog::Reply offer;
  offer.body = fake_release_catalog::updater_document(
      offered, "Faster start-up.", target, url,
      key.release_signature_base64(installer, offered, filename));
  catalog.updater(target, running, {offer});
  if (!write_file(folder + "/authority.pem", catalog.authority_pem()) ||
      !write_file(folder + "/updater.key", key.public_key_base64()) ||
      !write_file(folder + "/offered.AppImage", installer)) {
    return 1;
  }
  std::cout << "ready " << catalog.base_url() << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    std::string answer = "requests";
    for (const auto& request : catalog.server().requests()) answer += " " + request.target;
    std::cout << answer << std::endl;
  }
  return 0;
}

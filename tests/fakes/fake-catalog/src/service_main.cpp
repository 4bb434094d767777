// fake-catalog-service: the catalog service on loopback as a program, for tests in other
// languages. It offers one adapter package, the given program with the given script file as its
// argument, under the catalog id "fake":
//
//   fake-catalog-service <program> <script file> [<download delay ms>]
//
// Prints "ready http://127.0.0.1:<port>" (the base address; the catalog is at
// /catalog/v2/catalog of it) once it answers, then for each line read on its standard input
// prints the paths requested so far as one line, "requests <path> <path> ...". Ends when its
// standard input ends.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "fake_catalog/adapter_package.hpp"
#include "fake_catalog/fake_catalog.hpp"

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr,
                 "usage: fake-catalog-service <program> <script file> [<download delay ms>]\n");
    return 2;
  }
  const std::chrono::milliseconds delay(argc == 4 ? std::atoi(argv[3]) : 0);
  fake_catalog::FakeCatalog service;
  const fake_catalog::AdapterPackage package{.program = argv[1], .args = {argv[2]}};
  const std::string path = "/packages/" + package.id + "-" + package.version + ".tar.gz";
  auto built = fake_catalog::build_package(package, service.url(path));
  service.route(path, {fake_catalog::Reply{.body = std::move(built.archive), .delay = delay}});
  service.route("/catalog/v2/catalog",
                {fake_catalog::Reply{.body = fake_catalog::catalog_text({built.record})}});
  std::cout << "ready " << service.url("") << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    std::string answer = "requests";
    for (const auto& request : service.requests()) answer += " " + request.target;
    std::cout << answer << std::endl;
  }
  return 0;
}

// vorlan-e2e-proof <host id> <pin>: prints the password proof a viewer sends for this host ID
// and PIN (the Argon2id PHC string), for the browser end-to-end tests.

#include <cstdio>
#include <string>
#include <variant>

#include "shared/host_id.h"
#include "shared/password.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: vorlan-e2e-proof <host id> <pin>\n");
    return 2;
  }
  auto id = vorlan::HostId::parse(argv[1]);
  if (auto* err = std::get_if<vorlan::HostIdError>(&id)) {
    std::fprintf(stderr, "%s\n", err->to_string().c_str());
    return 2;
  }
  auto pin = vorlan::parse_pin(argv[2]);
  if (!pin) {
    std::fprintf(stderr, "%s\n", pin.error().to_string().c_str());
    return 2;
  }
  auto proof = vorlan::hash_pin(*pin, std::get<vorlan::HostId>(id).str());
  if (!proof) {
    std::fprintf(stderr, "%s\n", proof.error().to_string().c_str());
    return 1;
  }
  std::printf("%s\n", proof->c_str());
  return 0;
}

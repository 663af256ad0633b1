# The password proof hashes with libargon2 (libsodium's Argon2 refuses the 10-byte host-ID salt);
# PIN digits come from libsodium's random source.
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
target_link_libraries(vorlan_shared PUBLIC PkgConfig::ARGON2 PkgConfig::SODIUM)

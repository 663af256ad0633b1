# The updater: gzip (zlib) and minisign signatures (libsodium), and its build-time settings.
# VORLAN_UPDATE_MANIFEST_URL (an https URL ending in /vorlan-downloads/linux/latest.json) and
# VORLAN_UPDATE_PUBKEY (the Base64 of the minisign public key file) are set both or neither.
find_package(ZLIB REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(UPDATER_SODIUM REQUIRED IMPORTED_TARGET libsodium)
target_link_libraries(vorlan_app_core PUBLIC ZLIB::ZLIB PkgConfig::UPDATER_SODIUM)

set(VORLAN_UPDATE_MANIFEST_URL "" CACHE STRING "The updater's release manifest (https)")
set(VORLAN_UPDATE_PUBKEY "" CACHE STRING "The updater's minisign public key (Base64 of the key file)")
if((VORLAN_UPDATE_MANIFEST_URL STREQUAL "") AND NOT (VORLAN_UPDATE_PUBKEY STREQUAL ""))
  message(FATAL_ERROR "VORLAN_UPDATE_PUBKEY is set without VORLAN_UPDATE_MANIFEST_URL: set both or neither")
endif()
if(NOT (VORLAN_UPDATE_MANIFEST_URL STREQUAL "") AND (VORLAN_UPDATE_PUBKEY STREQUAL ""))
  message(FATAL_ERROR "VORLAN_UPDATE_MANIFEST_URL is set without VORLAN_UPDATE_PUBKEY: set both or neither")
endif()
if(NOT (VORLAN_UPDATE_MANIFEST_URL STREQUAL "") AND NOT (VORLAN_UPDATE_MANIFEST_URL MATCHES "^https://[^/]+/vorlan-downloads/linux/latest\\.json$"))
  message(FATAL_ERROR "VORLAN_UPDATE_MANIFEST_URL must be https://<host>/vorlan-downloads/linux/latest.json")
endif()
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/updater_settings.h.in ${CMAKE_CURRENT_BINARY_DIR}/generated/app/updater_settings.h @ONLY)
target_include_directories(vorlan_app_core PUBLIC ${CMAKE_CURRENT_BINARY_DIR}/generated)

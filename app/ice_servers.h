#pragma once
// The STUN and TURN servers for a session, fetched from the signaling service's ICE-server
// endpoint, with one public STUN server as the fallback.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/error.h"
#include "platform/runtime/runtime.h"

namespace vorlan {

using platform::Result;
using platform::runtime::Task;

struct IceServerEntry {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
  bool operator==(const IceServerEntry&) const = default;
};

struct IceServerResponse {
  std::vector<IceServerEntry> ice_servers;
  std::uint64_t ttl_seconds = 0;
};

// Reads the endpoint's body strictly: unknown members are skipped; a repeated member, a wrong
// kind (null included) or trailing text make it unreadable.
Result<IceServerResponse> parse_ice_server_response(std::string_view body);

// The ICE-server URL beside a signaling URL: "ws" -> "http", "wss" -> "https", a path ending in
// "/ws" or "/ws/" loses it and gets "/ice-servers", any other path becomes "/ice-servers".
Result<std::string> ice_servers_url(std::string_view signaling_url);

inline constexpr std::string_view kDefaultStunUrl = "stun:stun.l.google.com:19302";
inline constexpr std::string_view kIceUserAgent = "vorlan-host/0.6.1";
inline constexpr std::chrono::milliseconds kIceFetchTimeout{5000};

// The fallback STUN server: VORLAN_FALLBACK_STUN_URL when set (tests point it at loopback),
// else kDefaultStunUrl, unless the program sets it.
std::string fallback_stun_url();
void set_fallback_stun_url(std::string url);
std::vector<IceServerEntry> fallback_ice_servers();

// HTTPS is verified as the signaling connection is (platform/net/tls.h: the system's roots plus
// VORLAN_TLS_CA_FILE), so a private authority that signaling trusts serves the fetch too.
struct IceFetchOptions {
  std::chrono::milliseconds timeout = kIceFetchTimeout;
};

// A non-empty list from the endpoint, or an error with its context.
Task<Result<std::vector<IceServerEntry>>> fetch_ice_servers_inner(std::string signaling_url,
                                                                  IceFetchOptions options = {});
// Never fails: the endpoint's list, or the fallback list after a warning.
Task<std::vector<IceServerEntry>> fetch_ice_servers(std::string signaling_url, IceFetchOptions options = {});

}  // namespace vorlan

/*
 * Builds the Content-Security-Policy text by reducing endpoint URLs to origins and joining them
 * into connect-src. policy_origin signals a URL it cannot use with an empty string, which
 * content_policy logs and skips, so one bad endpoint does not spoil the whole policy.
 */
#include "app/content_policy.h"

#include <algorithm>
#include <vector>

#include "app/ice_servers.h"
#include "platform/log/log.h"
#include "platform/net/url.h"

namespace vorlan {
namespace {

inline constexpr platform::log::Target kLog{"vorlan::content_policy"};

}  // namespace

std::string policy_origin(std::string_view url) {
  auto parsed = platform::net::parse_url(url);
  if (!parsed) return {};
  const std::string& scheme = parsed->scheme;
  if (scheme != "http" && scheme != "https" && scheme != "ws" && scheme != "wss") return {};
  return scheme + "://" + parsed->authority();
}

std::string content_policy(std::span<const std::string_view> script_sources, std::string_view signaling_url,
                           std::string_view account_url) {
  // Starting with 'self' means connect-src is never left without a source.
  std::vector<std::string> connect{"'self'"};
  auto add = [&connect](std::string_view what, std::string_view url) {
    std::string origin = policy_origin(url);
    if (origin.empty()) {
      kLog.warn("endpoint left out of the page's content policy", {{"endpoint", what}});
      return;
    }
    // Endpoints that share an origin are listed once; a different scheme on the same host is a
    // separate origin and stays.
    if (std::find(connect.begin(), connect.end(), origin) == connect.end()) connect.push_back(std::move(origin));
  };
  add("signaling", signaling_url);
  if (auto ice = ice_servers_url(signaling_url)) add("ICE servers", *ice);
  if (!account_url.empty()) add("account service", account_url);

  std::string out = "default-src 'self'; script-src";
  for (std::string_view s : script_sources) (out += ' ') += s;
  out += "; connect-src";
  for (const std::string& s : connect) (out += ' ') += s;
  out += "; object-src 'none'; frame-src 'none'; base-uri 'none'";
  return out;
}

}  // namespace vorlan

/*
 * Gets the ICE servers for a session over HTTP and answers with a single STUN entry when that
 * yields an error. fetch_ice_servers awaits fetch_ice_servers_inner, which derives the endpoint's
 * URL from the signaling URL, sends the GET and parses the body; the first step that fails ends
 * the chain, and the outer function logs that error before it returns the fallback. The STUN
 * override is shared between threads behind its mutex and has to be set before the fallback is
 * built to have an effect.
 */
#include "app/ice_servers.h"

#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "platform/http/http.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/net/url.h"

namespace vorlan {

namespace json = platform::json;
namespace http = platform::http;
namespace net = platform::net;
using platform::fail;

namespace {

constexpr platform::log::Target kLog{"vorlan_app_lib::ice_servers"};

std::mutex g_stun_mu;
std::optional<std::string> g_stun_override;

// No conversion takes place: a number or null is an error that names the field, not text made from
// the value.
Result<std::string> strict_string(const json::Json& v, std::string_view field) {
  if (!v.is_string()) return fail("invalid type: {}, expected a string for field `{}`", json::kind_name(v), field);
  return v.get<std::string>();
}

// Only `urls` is required; a missing username or credential stays an empty string.
// {"urls":["stun:a"]} is accepted, while {"urls":"stun:a"} fails because a lone string is not a
// sequence.
Result<IceServerEntry> parse_entry(const json::Json& v) {
  if (!v.is_object()) return fail("invalid type: {}, expected struct IceServerEntry", json::kind_name(v));
  IceServerEntry e;
  // A flag of its own, because an empty `urls` array is accepted and leaves e.urls looking just as
  // it would if the member were absent.
  bool have_urls = false;
  for (const auto& [key, val] : v.items()) {
    if (key == "urls") {
      if (!val.is_array()) return fail("invalid type: {}, expected a sequence for field `urls`", json::kind_name(val));
      for (const auto& u : val) {
        auto s = strict_string(u, "urls");
        if (!s) return std::unexpected(s.error());
        e.urls.push_back(std::move(*s));
      }
      have_urls = true;
    } else if (key == "username") {
      auto s = strict_string(val, "username");
      if (!s) return std::unexpected(s.error());
      e.username = std::move(*s);
    } else if (key == "credential") {
      auto s = strict_string(val, "credential");
      if (!s) return std::unexpected(s.error());
      e.credential = std::move(*s);
    }
  }
  if (!have_urls) return fail("missing field `urls`");
  return e;
}

}  // namespace

// One bad entry fails the whole body, so the caller gets the full list or an error, not a
// shortened list. An empty `iceServers` array passes here and is turned down by
// fetch_ice_servers_inner.
Result<IceServerResponse> parse_ice_server_response(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return fail("invalid type: {}, expected struct IceServerResponse", json::kind_name(*doc));
  IceServerResponse r;
  bool have_servers = false;
  for (const auto& [key, val] : doc->items()) {
    if (key == "iceServers") {
      if (!val.is_array())
        return fail("invalid type: {}, expected a sequence for field `iceServers`", json::kind_name(val));
      for (const auto& entry : val) {
        auto e = parse_entry(entry);
        if (!e) return std::unexpected(e.error());
        r.ice_servers.push_back(std::move(*e));
      }
      have_servers = true;
    } else if (key == "ttlSeconds") {
      auto t = json::as_uint(val);
      if (!t) return fail("{} for field `ttlSeconds`", t.error().display());
      r.ttl_seconds = *t;
    }
  }
  if (!have_servers) return fail("missing field `iceServers`");
  return r;
}

Result<std::string> ice_servers_url(std::string_view signaling_url) {
  auto url = net::parse_url(signaling_url);
  if (!url)
    return std::unexpected(url.error().context(fmt::format("signaling URL parse edilemedi: {}", signaling_url)));
  std::string_view scheme;
  if (url->scheme == "ws")
    scheme = "http";
  else if (url->scheme == "wss")
    scheme = "https";
  else
    return fail("beklenmeyen scheme: {} (ws/wss bekleniyor)", url->scheme);
  if (!url->set_scheme(scheme)) return fail("scheme set edilemedi");
  std::string& path = url->path;
  // The suffix includes its leading slash, so only a whole last segment matches: "/news" is not
  // cut but replaced by "/ice-servers".
  if (path.ends_with("/ws/"))
    path = path.substr(0, path.size() - 4) + "/ice-servers";
  else if (path.ends_with("/ws"))
    path = path.substr(0, path.size() - 3) + "/ice-servers";
  else
    path = "/ice-servers";
  return url->to_string();
}

std::string fallback_stun_url() {
  {
    std::lock_guard lk(g_stun_mu);
    // An override wins even when it is an empty string, whereas an empty environment variable
    // counts as unset. The copy is made while the lock is held.
    if (g_stun_override) return *g_stun_override;
  }
  if (const char* env = std::getenv("VORLAN_FALLBACK_STUN_URL"); env && *env) return env;
  return std::string(kDefaultStunUrl);
}

void set_fallback_stun_url(std::string url) {
  std::lock_guard lk(g_stun_mu);
  g_stun_override = std::move(url);
}

std::vector<IceServerEntry> fallback_ice_servers() { return {IceServerEntry{{fallback_stun_url()}, "", ""}}; }

// The arguments are taken by value because the coroutine still uses them after it suspends, when
// the caller's own strings may be gone.
Task<Result<std::vector<IceServerEntry>>> fetch_ice_servers_inner(std::string signaling_url, IceFetchOptions options) {
  auto url = ice_servers_url(signaling_url);
  if (!url) co_return std::unexpected(url.error());
  kLog.debug("fetching ICE servers", {{"url", *url}});

  http::GetOptions get;
  get.headers = {{"User-Agent", std::string(kIceUserAgent)}};
  get.timeout = options.timeout;
  auto resp = co_await http::get(*url, get);
  if (!resp) co_return std::unexpected(resp.error().context(fmt::format("GET {}", *url)));
  if (!resp->success())
    co_return fail("HTTP {} {} {}", resp->status, http::canonical_reason(resp->status), *url);

  auto parsed = parse_ice_server_response(resp->body);
  if (!parsed) co_return std::unexpected(parsed.error().context("response body JSON parse"));
  // An empty list is an error here so that the session gets the fallback server instead of none.
  if (parsed->ice_servers.empty()) co_return fail("iceServers listesi boş");
  // The lifetime is only logged; the caller receives the servers without it.
  kLog.debug("ICE servers parse edildi", {{"ttl", parsed->ttl_seconds}});
  co_return std::move(parsed->ice_servers);
}

Task<std::vector<IceServerEntry>> fetch_ice_servers(std::string signaling_url, IceFetchOptions options) {
  auto r = co_await fetch_ice_servers_inner(std::move(signaling_url), std::move(options));
  if (r) {
    kLog.info("ICE servers signaling'den geldi", {{"count", r->size()}});
    co_return std::move(*r);
  }
  auto fallback = fallback_ice_servers();
  kLog.warn("/ice-servers fetch başarısız, fallback kullanılıyor",
            {{"error", r.error()}, {"fallback_count", fallback.size()}});
  co_return fallback;
}

}  // namespace vorlan

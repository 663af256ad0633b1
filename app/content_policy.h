#pragma once
// The content policy of the program's two documents (the main window's and the overlay's),
// written into each document when the shell serves it. Pure functions; any thread.
//
// - default-src 'self': styles, fonts and images come from the program's own files only;
// - script-src: exactly the digests the build recorded for the embedded scripts (no 'self', no
//   inline script, no eval);
// - connect-src: the program's own origin and the endpoints the page talks to: the signaling
//   server, the ICE-server endpoint beside it and the account service;
// - object-src, frame-src and base-uri 'none'.

#include <span>
#include <string>
#include <string_view>

namespace vorlan {

// The origin of an http, https, ws or wss URL as a policy source ("ws://127.0.0.1:8080");
// empty for any other or unreadable URL.
std::string policy_origin(std::string_view url);

// The policy for a page served with `script_sources` ("'sha256-…'") that reaches the signaling
// server at `signaling_url` and the account service at `account_url` (empty: none).
std::string content_policy(std::span<const std::string_view> script_sources, std::string_view signaling_url,
                           std::string_view account_url);

}  // namespace vorlan

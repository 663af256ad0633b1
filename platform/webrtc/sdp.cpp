// Text-level helpers: session descriptions, the offer's video section, ICE server URLs and the
// H.264 SPS form the offer announces.

#include <gst/sdp/sdp.h>

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "platform/webrtc/webrtc.h"

namespace vorlan::platform::webrtc {

namespace {

// Turns SDP text, ICE server URLs and H.264 bytes into the forms the connection needs, with no
// state kept between calls. Offer text is cut into lines here, and rewrite_offer then walks them
// once, copying most through and replacing those tied to the configured payload type.
// SessionDescription::parse uses GStreamer's parser as a check and keeps the caller's text
// unchanged. The line views point into the input, so that text must outlive them.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return out;
}

// The number must be followed by a space or the line's end: for "96", "a=fmtp:96 x=1" matches but
// "a=fmtp:960 x=1" does not.
bool starts_with_pt(std::string_view line, std::string_view prefix, std::string_view pt) {
  if (!line.starts_with(prefix)) return false;
  std::string_view rest = line.substr(prefix.size());
  if (!rest.starts_with(pt)) return false;
  rest.remove_prefix(pt.size());
  return rest.empty() || rest.front() == ' ';
}

// True when the m= line lists `pt` among its formats.
bool media_lists_pt(std::string_view mline, std::string_view pt) {
  // m=<media> <port> <proto> <fmt> ...
  int field = 0;
  std::size_t pos = 0;
  while (pos < mline.size()) {
    std::size_t end = mline.find(' ', pos);
    std::string_view tok = mline.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    // Fields 0 to 2 are skipped so that a port equal to the payload type is not taken for a
    // format.
    if (field >= 3 && tok == pt) return true;
    ++field;
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return false;
}

}  // namespace

Result<SessionDescription> SessionDescription::parse(SdpType type, std::string sdp) {
  if (sdp.find('\0') != std::string::npos) return fail("SDP holds a NUL character");
  if (!sdp.starts_with("v=")) return fail("SDP does not start with a version line");
  GstSDPMessage* msg = nullptr;
  if (gst_sdp_message_new(&msg) != GST_SDP_OK) return fail("cannot allocate an SDP message");
  GstSDPResult r = gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdp.data()),
                                                static_cast<guint>(sdp.size()), msg);
  // sess_id stays null when no origin line was read, so the parser's result alone does not settle
  // it.
  bool ok = r == GST_SDP_OK && gst_sdp_message_get_origin(msg) != nullptr &&
            gst_sdp_message_get_origin(msg)->sess_id != nullptr;
  // Must be read before the message is freed below.
  std::size_t medias = ok ? gst_sdp_message_medias_len(msg) : 0;
  gst_sdp_message_free(msg);
  if (!ok) return fail("SDP has no origin line");
  if (medias == 0) return fail("SDP has no media section");
  return SessionDescription(type, std::move(sdp));
}

std::string rewrite_offer(std::string_view sdp, const VideoCodec& codec, std::string_view stream_id,
                          std::string_view track_id) {
  const std::string pt = fmt::format("{}", codec.payload_type);
  const auto lines = split_lines(sdp);
  std::string out;
  out.reserve(sdp.size() + 256);
  auto emit = [&](std::string_view l) {
    out.append(l);
    out.append("\r\n");
  };

  // Set anew at each m= line, so session-level lines before the first one pass through unchanged.
  bool in_target = false;
  bool msid_written = false;
  for (std::string_view line : lines) {
    if (line.empty()) continue;
    if (line.starts_with("m=")) {
      in_target = media_lists_pt(line, pt);
      msid_written = false;
      emit(line);
      continue;
    }
    if (!in_target) {
      emit(line);
      continue;
    }
    // Dropped wherever they stand in the section. Their replacements are written at the a=rtpmap
    // line of this payload type, so the section needs one; with an empty stream_id, the old msid
    // goes without a replacement.
    if (starts_with_pt(line, "a=rtcp-fb:", pt) || starts_with_pt(line, "a=fmtp:", pt) ||
        line.starts_with("a=msid:"))
      continue;
    if (starts_with_pt(line, "a=rtpmap:", pt)) {
      if (!msid_written && !stream_id.empty()) {
        emit(fmt::format("a=msid:{} {}", stream_id, track_id));
        msid_written = true;
      }
      emit(line);
      for (const auto& fb : codec.rtcp_feedback) emit(fmt::format("a=rtcp-fb:{} {}", pt, fb));
      if (!codec.fmtp.empty()) {
        std::string params;
        // Pairs are joined in configured order: {"packetization-mode", "1"} and {"x", "2"} give
        // "packetization-mode=1;x=2".
        for (const auto& [k, v] : codec.fmtp) {
          if (!params.empty()) params += ';';
          params += k;
          params += '=';
          params += v;
        }
        emit(fmt::format("a=fmtp:{} {}", pt, params));
      }
      continue;
    }
    emit(line);
  }
  return out;
}

Result<std::string> to_gst_ice_url(std::string_view url, std::string_view username, std::string_view credential) {
  std::string_view scheme;
  std::string_view rest;
  for (std::string_view s : {"stun", "turns", "turn"}) {
    // The colon must follow the name directly, which keeps "turn" from matching "turns:". The
    // comparison is case-sensitive.
    if (url.size() > s.size() && url.substr(0, s.size()) == s && url[s.size()] == ':') {
      scheme = s;
      rest = url.substr(s.size() + 1);
      break;
    }
  }
  if (scheme.empty()) return fail("unsupported ICE server URL `{}`", url);
  if (rest.starts_with("//")) rest.remove_prefix(2);
  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    // Keeps its '?', so it can be appended as it stands to a TURN URL; the STUN form leaves it
    // out.
    query = rest.substr(q);
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest.find_first_of("/@ \t\r\n") != std::string_view::npos || url.find('\0') != std::string_view::npos)
    return fail("invalid ICE server address in `{}`", url);
  // Host and port; an IPv6 literal keeps its brackets.
  std::string_view host = rest;
  std::string_view port;
  if (rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return fail("invalid ICE server address in `{}`", url);
    // Colons inside the brackets belong to the address; only one right after ']' starts a port.
    host = rest.substr(0, close + 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail("invalid ICE server address in `{}`", url);
      port = after.substr(1);
    }
  } else if (auto c = rest.rfind(':'); c != std::string_view::npos) {
    host = rest.substr(0, c);
    port = rest.substr(c + 1);
  }
  if (host.empty()) return fail("invalid ICE server address in `{}`", url);
  // The default stays when the port is missing or empty, as in "stun:host:".
  unsigned port_no = scheme == "turns" ? 5349 : 3478;
  if (!port.empty()) {
    // The whole text must be a number from 1 to 65535, so "3478x" and "0" are refused.
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), port_no);
    if (ec != std::errc() || p != port.data() + port.size() || port_no == 0 || port_no > 65535)
      return fail("invalid port in ICE server URL `{}`", url);
  }
  if (scheme == "stun") return fmt::format("stun://{}:{}", host, port_no);

  // Percent-encodes reserved characters, since a raw ':' or '@' in the credentials would shift the
  // URL's field borders: "p:1" becomes "p%3A1". The returned string is GLib's and is freed after
  // copying.
  auto escape = [](std::string_view s) {
    gchar* e = g_uri_escape_string(std::string(s).c_str(), nullptr, FALSE);
    std::string r(e);
    g_free(e);
    return r;
  };
  return fmt::format("{}://{}:{}@{}:{}{}", scheme, escape(username), escape(credential), host, port_no, query);
}

// Edits in place without changing the length: SPS bytes 67 42 c0 become 67 42 e0. The flags byte
// already has 0x40 set, so the edit cannot form a start code or call for an emulation prevention
// byte.
bool normalize_constrained_baseline_sps(std::span<std::uint8_t> au) {
  bool changed = false;
  std::size_t i = 0;
  const std::size_t n = au.size();
  while (i + 3 <= n) {
    // Find the next start code 00 00 01.
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      std::size_t nal = i + 3;
      // The header, profile and constraint bytes must all lie inside the buffer; the header's low
      // five bits give the NAL type, 7 being an SPS.
      if (nal + 3 <= n && (au[nal] & 0x1F) == 7) {
        std::uint8_t& profile_idc = au[nal + 1];
        std::uint8_t& constraints = au[nal + 2];
        if (profile_idc == 66 && (constraints & 0x40) && !(constraints & 0x20)) {
          constraints |= 0x20;
          changed = true;
        }
      }
      // Scanning resumes at the NAL header, so later parameter sets in the same unit are handled
      // too.
      i = nal;
      continue;
    }
    ++i;
  }
  return changed;
}

}  // namespace vorlan::platform::webrtc

/*
 * Looks up embedded files, restores their bytes and writes a content policy into HTML. Lookup
 * hands out a pointer into the table's storage, and decompression relies on the size recorded
 * there.
 */
#include "platform/webview/assets.h"

#include <brotli/decode.h>

namespace vorlan::platform::webview {

const Asset* AssetTable::find(std::string_view path) const {
  for (const Asset& a : items) {
    if (a.path == path) return &a;
  }
  return nullptr;
}

Result<std::string> decompress(const Asset& asset) {
  std::string out(asset.original_size, '\0');
  // Holds the room available on entry and the number of bytes written afterwards.
  std::size_t out_size = out.size();
  auto* dst = reinterpret_cast<std::uint8_t*>(out.data());
  // One extra byte of room would hide a stream longer than recorded; the exact size is checked.
  if (BrotliDecoderDecompress(asset.size, asset.data, &out_size, dst) != BROTLI_DECODER_RESULT_SUCCESS) {
    return fail("embedded file {} is damaged", asset.path);
  }
  // Catches short streams: with 100 bytes recorded, one yielding 80 ends here, while one yielding
  // 120 already failed above for lack of room.
  if (out_size != asset.original_size) {
    return fail("embedded file {} has {} bytes, {} recorded", asset.path, out_size, asset.original_size);
  }
  return out;
}

Result<std::string> with_content_policy(std::string_view html, std::string_view policy) {
  if (policy.find_first_of("\"<>&") != std::string_view::npos) return fail("the content policy holds a character it cannot");
  constexpr std::string_view kHead = "<head>";
  const std::size_t at = html.find(kHead);
  // Only the literal lowercase tag without attributes is found.
  if (at == std::string_view::npos) return fail("the document has no <head> for its content policy");
  std::string out;
  out.reserve(html.size() + policy.size() + 80);
  out.append(html.substr(0, at + kHead.size()));
  out.append("<meta http-equiv=\"Content-Security-Policy\" content=\"").append(policy).append("\">");
  out.append(html.substr(at + kHead.size()));
  return out;
}

}  // namespace vorlan::platform::webview

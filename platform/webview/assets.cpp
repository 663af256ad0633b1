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
  std::size_t out_size = out.size();
  auto* dst = reinterpret_cast<std::uint8_t*>(out.data());
  // One extra byte of room would hide a stream longer than recorded; the exact size is checked.
  if (BrotliDecoderDecompress(asset.size, asset.data, &out_size, dst) != BROTLI_DECODER_RESULT_SUCCESS) {
    return fail("embedded file {} is damaged", asset.path);
  }
  if (out_size != asset.original_size) {
    return fail("embedded file {} has {} bytes, {} recorded", asset.path, out_size, asset.original_size);
  }
  return out;
}

}  // namespace vorlan::platform::webview

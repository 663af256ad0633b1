#pragma once
// Files embedded in the program: each one Brotli-compressed, found by its exact absolute path
// ("/index.html", "/assets/main-xxxx.js"). The table is constant data generated at build time.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/runtime/error.h"

namespace vorlan::platform::webview {

struct Asset {
  std::string_view path;
  const std::uint8_t* data = nullptr;  // one Brotli stream
  std::size_t size = 0;
  std::size_t original_size = 0;
};

struct AssetTable {
  std::span<const Asset> items;

  // The asset with exactly this path (no normalisation, no query), if any.
  const Asset* find(std::string_view path) const;
};

// The file's original bytes. Fails when the stream is damaged or not of the recorded size.
Result<std::string> decompress(const Asset& asset);

// An HTML document with the content policy `policy` written into it as the first element of its
// <head> (a Content-Security-Policy meta element), so it holds before anything of the document
// loads or runs. Fails when the document has no "<head>" or the policy holds a character an
// attribute cannot carry as written ('"', '<', '>', '&').
Result<std::string> with_content_policy(std::string_view html, std::string_view policy);

}  // namespace vorlan::platform::webview

// The "files" channel's readers: FileControlMessage from text and FileChunk from bytes.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "app/file_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto msg = vorlan::parse_file_control(text)) {
    (void)vorlan::debug_string(*msg);
    // What is read is written back and read as the same message.
    if (auto json = vorlan::to_json(*msg)) {
      auto again = vorlan::parse_file_control(*json);
      if (!again || !(*again == *msg)) __builtin_trap();
    }
  }

  std::span<const std::uint8_t> bytes(data, size);
  if (auto chunk = vorlan::decode_file_chunk(bytes)) {
    if (vorlan::encode_file_chunk(chunk->transfer_id, chunk->offset, chunk->payload) !=
        std::vector<std::uint8_t>(bytes.begin(), bytes.end()))
      __builtin_trap();
  } else if (size >= vorlan::kFileChunkHeaderLen) {
    __builtin_trap();
  }
  return 0;
}

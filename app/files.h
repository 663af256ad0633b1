#pragma once
// Receiving files from the viewer: the host-wide FileReceiver (settings and the table of
// incoming transfers) and the per-session file task that takes the "files" traffic, writes
// accepted files into the incoming folder, verifies them and answers the viewer. The same task
// hands the viewer's answers to the host's own outgoing transfers over to send_file.
//
// Everything a transfer writes stays inside the incoming folder: the offered name must be a
// plain base name, files are only ever created new (never opened through a link or over an
// existing file), the content goes to a hidden part file that replaces the final name only
// once size and digest match, and a transfer that its session leaves unfinished is removed
// with its files.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/file_messages.h"
#include "app/files_send.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/error.h"
#include "platform/runtime/runtime.h"

namespace vorlan {

class WebRtcPeer;

// The bytes of one binary data-channel message, shared without copying.
using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// One message of a session's "files" channel, as the session's forwarders hand it on.
struct FileEvent {
  struct Control {
    FileControlMessage message;
  };
  struct Chunk {
    SharedBytes bytes;
  };
  std::variant<Control, Chunk> value;
};

// The user's download folder: XDG_DOWNLOAD_DIR (from the environment, else from the user's
// user-dirs.dirs) when it names an absolute folder, else ~/Downloads. Fails when no home
// folder is known.
Result<std::filesystem::path> user_downloads_dir();

// Checks an offered file name; the error text says which rule it broke.
Status validate_filename(std::string_view name);
// Reads 64 hex digits (either case) as a digest.
Result<Sha256::Digest> decode_sha256_hex(std::string_view text);

class FileReceiver {
 public:
  static constexpr std::size_t kMaxParallel = 3;

  // Settings from the environment: the incoming folder is VORLAN_INCOMING_DIR when set (taken
  // unchanged), else the "vorlan" folder in the user's download folder; automatic acceptance is
  // on unless VORLAN_FILE_AUTO_ACCEPT is "0" or "false" (any case). Creates the folder.
  // Errors: "Downloads klasörü bulunamadı", "klasör oluşturulamadı: {}".
  static Result<std::shared_ptr<FileReceiver>> create();
  static Result<std::shared_ptr<FileReceiver>> create(std::filesystem::path incoming_dir, bool auto_accept);

  ~FileReceiver();
  FileReceiver(const FileReceiver&) = delete;
  FileReceiver& operator=(const FileReceiver&) = delete;

  const std::filesystem::path& incoming_dir() const { return incoming_dir_; }
  bool auto_accept() const { return auto_accept_; }
  // Incoming transfers now active, over all sessions.
  std::size_t active_count() const;

  // A session's file task: handles `events` one after another until every sender of the
  // channel is gone, answering on `channel`. Answers to outgoing transfers go to `pending`.
  // Blocking file work runs on `blocking`. When the task ends (or is abandoned), the transfers
  // it accepted and did not finish are removed and their files deleted.
  static Task<void> run(std::shared_ptr<FileReceiver> receiver, platform::runtime::Receiver<FileEvent> events,
                        std::shared_ptr<PendingTransfers> pending, std::shared_ptr<FilesChannel> channel,
                        boost::asio::thread_pool& blocking);
  static Task<void> run(std::shared_ptr<FileReceiver> receiver, platform::runtime::Receiver<FileEvent> events,
                        std::shared_ptr<PendingTransfers> pending, std::shared_ptr<WebRtcPeer> peer,
                        boost::asio::thread_pool& blocking);

  struct IncomingTransfer;

 private:
  FileReceiver(std::filesystem::path dir, bool auto_accept);
  class Session;
  friend class Session;

  const std::filesystem::path incoming_dir_;
  const bool auto_accept_;
  mutable std::mutex mu_;
  // Incoming transfers by id. An entry belongs to the session task that accepted it; only that
  // task touches its file, so no lock is held while writing.
  std::map<TransferId, std::shared_ptr<IncomingTransfer>> active_transfers_;
};

}  // namespace vorlan

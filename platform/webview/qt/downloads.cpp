// Every download of the program's pages goes into the user's Downloads folder (the XDG download
// folder, else ~/Downloads). The page's suggested name comes from a peer or the page itself, so
// it is made safe first, and a free name is reserved with an empty file before the engine
// writes: a download never replaces a file that was there, nor another download's file.

#include "platform/webview/qt/downloads.h"

#include <QFile>
#include <QFileInfo>
#include <QObject>
#include <QPointer>
#include <QWebEngineDownloadRequest>
#include <QWebEngineProfile>

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/log/log.h"
#include "platform/paths/download_names.h"
#include "platform/paths/paths.h"

namespace vorlan::platform::webview::qt {
namespace {

inline constexpr log::Target kLog{"vorlan::downloads"};

void on_download(QWebEngineDownloadRequest* request) {
  if (!request || request->state() != QWebEngineDownloadRequest::DownloadRequested) return;
  const std::string offered = request->suggestedFileName().toStdString();
  auto dir = paths::downloads_dir();
  if (!dir) {
    kLog.warn("download refused: no Downloads folder", {{"error", dir.error().display()}});
    request->cancel();
    return;
  }
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  const std::string name = paths::safe_file_name(offered);
  auto reserved = paths::reserve_free_name(*dir, name);
  if (!reserved) {
    kLog.warn("download refused", {{"name", name}, {"error", reserved.error().display()}});
    request->cancel();
    return;
  }
  const QString path = QString::fromStdString(reserved->string());
  request->setDownloadDirectory(QString::fromStdString(dir->string()));
  request->setDownloadFileName(QString::fromStdString(reserved->filename().string()));
  // A download that does not complete gives its reserved name back (only while it is still
  // the empty file reserved for it).
  QPointer<QWebEngineDownloadRequest> guard(request);
  QObject::connect(request, &QWebEngineDownloadRequest::isFinishedChanged, request, [guard, path] {
    if (!guard || !guard->isFinished()) return;
    const auto state = guard->state();
    if (state == QWebEngineDownloadRequest::DownloadCompleted) {
      kLog.info("download saved", {{"path", path.toStdString()}, {"bytes", guard->receivedBytes()}});
      return;
    }
    QFileInfo info(path);
    if (info.exists() && !info.isSymLink() && info.size() == 0) QFile::remove(path);
    kLog.warn("download not completed", {{"path", path.toStdString()}, {"reason", guard->interruptReasonString().toStdString()}});
  });
  kLog.info("download accepted", {{"offered", offered}, {"path", reserved->string()}});
  request->accept();
}

}  // namespace

void install_downloads(QWebEngineProfile* profile) {
  QObject::connect(profile, &QWebEngineProfile::downloadRequested, profile, &on_download);
}

}  // namespace vorlan::platform::webview::qt

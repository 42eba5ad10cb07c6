// veskStreamWindow: what the data channel brings, the remote pointer's image
// and the files the streamer pushes.

#include "sessionwindow/veskStreamWindow.h"

#include "platform/PlatformLog.h"
#include "session/veskConnection.h"

#include <QAction>
#include <QDesktopServices>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QMimeData>
#include <QToolBar>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>
#include <QUrl>

#include <algorithm>

namespace sessionwindow {

void veskStreamWindow::setPrintNoticeTimeoutMs(int ms) {
    if (printClearTimer_) printClearTimer_->setInterval(ms);
    printNoticeTimeoutMs_ = ms;
}

// Turns the encoded image from the streamer into the window's cursor. When the window has no
// connection or the bytes do not decode, nothing changes and the previous cursor stays.
void veskStreamWindow::updateCursorImage(const QByteArray& image, uint32_t hotX, uint32_t hotY) {
    if (!conn_handler_) return;
    QImage picture;
    if (!picture.loadFromData(image) || picture.isNull()) {
        platform::log(QStringLiteral("[StreamWindow][%1] cursor image of %2 bytes not readable")
                          .arg(conn_key_)
                          .arg(image.size()));
        return;
    }
    // An image wider or taller than 256 is shrunk to fit a 256 by 256 box and keeps its aspect, so
    // 512 x 128 becomes 256 x 64. The hot spot below is clamped to the new size, not scaled with
    // it.
    if (picture.width() > 256 || picture.height() > 256) picture = picture.scaled(256, 256, Qt::KeepAspectRatio);
    // A hot spot outside the image is put on its edge.
    const int x = int(std::min<uint32_t>(hotX, uint32_t(std::max(0, picture.width() - 1))));
    const int y = int(std::min<uint32_t>(hotY, uint32_t(std::max(0, picture.height() - 1))));
    // Example: for a 32 x 32 image, a hot spot of (40, 5) becomes (31, 5).
    setCursor(QCursor(QPixmap::fromImage(picture), x, y));
}

// Builds the transfer bar once, on first use, and puts it in the status bar. Downloads and uploads
// share its widgets and are told apart by barIsUpload_ and downloadId_.
void veskStreamWindow::ensureDownloadBar() {
    if (downloadBar_) return;
    downloadBar_ = new QWidget(this);
    downloadBar_->setObjectName(QStringLiteral("downloadBar"));
    auto* row = new QHBoxLayout(downloadBar_);
    row->setContentsMargins(4, 0, 4, 0);
    downloadLabel_ = new QLabel(downloadBar_);
    downloadProgress_ = new QProgressBar(downloadBar_);
    // Progress is kept in tenths of a percent, from 0 to 1000.
    downloadProgress_->setRange(0, 1000);
    downloadProgress_->setMaximumWidth(200);
    downloadCancel_ = new QPushButton(QStringLiteral("Cancel"), downloadBar_);
    downloadOpen_ = new QPushButton(QStringLiteral("Open Folder"), downloadBar_);
    auto* dismiss = new QPushButton(QStringLiteral("Close"), downloadBar_);
    row->addWidget(downloadLabel_, 1);
    row->addWidget(downloadProgress_);
    row->addWidget(downloadCancel_);
    row->addWidget(downloadOpen_);
    row->addWidget(dismiss);
    // These buttons take no keyboard focus, so clicking them leaves focus where it was.
    for (QWidget* w : std::initializer_list<QWidget*>{downloadCancel_, downloadOpen_, dismiss})
        w->setFocusPolicy(Qt::NoFocus);
    connect(downloadCancel_, &QPushButton::clicked, this, [this] {
        // The cancel request goes to the connection only while a transfer id is tracked, and
        // barIsUpload_ picks its direction. The label and id are reset even without a connection,
        // so later upload reports for that id fail the id check in uploadProgress.
        if (conn_handler_ && downloadId_ != 0) {
            if (barIsUpload_)
                conn_handler_->cancelUpload(downloadId_);
            else
                conn_handler_->cancelDownload(downloadId_);
        }
        downloadLabel_->setText(barIsUpload_ ? QStringLiteral("Sending cancelled") : QStringLiteral("Download cancelled"));
        downloadCancel_->hide();
        downloadProgress_->hide();
        downloadId_ = 0;
    });
    connect(downloadOpen_, &QPushButton::clicked, this, [this] {
        if (!downloadFolder_.isEmpty()) QDesktopServices::openUrl(QUrl::fromLocalFile(downloadFolder_));
    });
    // Close hides the whole status bar. The next transfer event shows it again.
    connect(dismiss, &QPushButton::clicked, this, [this] { statusBar()->hide(); });
    statusBar()->addWidget(downloadBar_, 1);
    statusBar()->setSizeGripEnabled(false);
}

// Each progress report takes over the bar for this download, even if another transfer was shown,
// and marks the bar as a download.
void veskStreamWindow::downloadProgress(uint32_t transferId, const QString& name, quint64 received, quint64 size) {
    if (!conn_handler_) return;
    ensureDownloadBar();
    downloadId_ = transferId;
    barIsUpload_ = false;
    downloadLabel_->setText(QStringLiteral("Receiving %1").arg(name));
    // Example: 250 of 1000 bytes received gives 250, a quarter-full bar. A zero size shows the bar
    // full, which also avoids dividing by zero.
    downloadProgress_->setValue(size == 0 ? 1000 : int(double(received) * 1000.0 / double(size)));
    downloadProgress_->show();
    downloadCancel_->show();
    downloadOpen_->hide();
    statusBar()->show();
}

void veskStreamWindow::downloadFinished(uint32_t transferId, const QString& name, const QString& path) {
    if (!conn_handler_) return;
    ensureDownloadBar();
    barIsUpload_ = false;
    // The tracked id is cleared only when it is this transfer. A different transfer still being
    // shown keeps its id for Cancel.
    if (downloadId_ == transferId) downloadId_ = 0;
    const QFileInfo info(path);
    // Open Folder opens the folder that holds the saved file.
    downloadFolder_ = info.absolutePath();
    // When the path has no file name, the name reported by the session is used.
    downloadLabel_->setText(QStringLiteral("Received %1").arg(info.fileName().isEmpty() ? name : info.fileName()));
    downloadProgress_->hide();
    downloadCancel_->hide();
    downloadOpen_->show();
    statusBar()->show();
}

void veskStreamWindow::downloadFailed(uint32_t transferId, const QString& name, const QString& reason) {
    if (!conn_handler_) return;
    ensureDownloadBar();
    barIsUpload_ = false;
    if (downloadId_ == transferId) downloadId_ = 0;
    // Without a name, the message uses a generic wording.
    downloadLabel_->setText(name.isEmpty() ? QStringLiteral("A file from the remote computer was not received: %1").arg(reason)
                                           : QStringLiteral("%1 was not received: %2").arg(name, reason));
    downloadProgress_->hide();
    downloadCancel_->hide();
    downloadOpen_->hide();
    statusBar()->show();
}

// The toolbar action and drops onto the window both lead to sendFile.
void veskStreamWindow::setUpFileSending() {
    setAcceptDrops(true);
    sendFileAction_ = toolbar_->addAction(QStringLiteral("Send File..."));
    sendFileAction_->setObjectName(QStringLiteral("actionSendFile"));
    sendFileAction_->setToolTip(QStringLiteral("Send a file to the remote computer (or drop files onto the window)"));
    connect(sendFileAction_, &QAction::triggered, this, [this] {
        const QString path = QFileDialog::getOpenFileName(this, QStringLiteral("Send File"));
        if (!path.isEmpty()) sendFile(path);
    });
}

bool veskStreamWindow::sendFile(const QString& path) {
    // Refuses while there is no connection or the connection reports a stream error. The result
    // says whether an upload was started.
    if (!conn_handler_ || conn_handler_->streamError()) return false;
    // An id of 0 means the upload did not start. The bar then says the file cannot be sent now and
    // hides progress and Cancel.
    const uint32_t id = conn_handler_->uploadFile(path);
    ensureDownloadBar();
    barIsUpload_ = true;
    downloadId_ = id;
    const QString name = QFileInfo(path).fileName();
    downloadLabel_->setText(id ? QStringLiteral("Sending %1").arg(name) : QStringLiteral("%1 cannot be sent now").arg(name));
    downloadProgress_->setValue(0);
    downloadProgress_->setVisible(id != 0);
    downloadCancel_->setVisible(id != 0);
    downloadOpen_->hide();
    statusBar()->show();
    return id != 0;
}

void veskStreamWindow::dragEnterEvent(QDragEnterEvent* event) {
    // Accepts any drag that carries URLs. Whether one of them is a local file is checked only at
    // the drop.
    if (conn_handler_ && event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void veskStreamWindow::dropEvent(QDropEvent* event) {
    // One file at a time: the first local file of the drop.
    for (const QUrl& url : event->mimeData()->urls()) {
        // Skips URLs that are not local and paths that are not regular files, such as folders. A
        // drop with none left is not accepted.
        if (!url.isLocalFile() || !QFileInfo(url.toLocalFile()).isFile()) continue;
        sendFile(url.toLocalFile());
        event->acceptProposedAction();
        return;
    }
}

void veskStreamWindow::uploadProgress(uint32_t transferId, const QString& name, quint64 sent, quint64 size) {
    // Only reports for the upload the bar tracks are shown. After a cancel (id 0), or once a
    // download has taken the bar, they are ignored.
    if (!conn_handler_ || !barIsUpload_ || transferId != downloadId_) return;
    downloadLabel_->setText(QStringLiteral("Sending %1").arg(name));
    downloadProgress_->setValue(size == 0 ? 1000 : int(double(sent) * 1000.0 / double(size)));
}

void veskStreamWindow::uploadFinished(uint32_t transferId, const QString& name, bool done) {
    if (!conn_handler_ || !barIsUpload_ || transferId != downloadId_) return;
    downloadId_ = 0;
    // When done is false, the transfer ended without all of the file being sent.
    downloadLabel_->setText(done ? QStringLiteral("Sent %1").arg(name) : QStringLiteral("%1 was not sent completely").arg(name));
    downloadProgress_->hide();
    downloadCancel_->hide();
}

QString veskStreamWindow::downloadText() const {
    // Returns the label only while both the bar and the status bar would be visible with the
    // window. Otherwise it returns an empty string, for example after Close.
    if (!downloadBar_ || !downloadBar_->isVisibleTo(const_cast<veskStreamWindow*>(this)) ||
        !const_cast<veskStreamWindow*>(this)->statusBar()->isVisibleTo(const_cast<veskStreamWindow*>(this)))
        return {};
    return downloadLabel_->text();
}

} // namespace sessionwindow

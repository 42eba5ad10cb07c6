// veskStreamWindow: what the data channel brings, the remote pointer's image
// and the files the streamer pushes.

#include "sessionwindow/veskStreamWindow.h"

#include "platform/PlatformLog.h"
#include "session/veskConnection.h"

#include <QDesktopServices>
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

void veskStreamWindow::updateCursorImage(const QByteArray& image, uint32_t hotX, uint32_t hotY) {
    if (!conn_handler_) return;
    QImage picture;
    if (!picture.loadFromData(image) || picture.isNull()) {
        platform::log(QStringLiteral("[StreamWindow][%1] cursor image of %2 bytes not readable")
                          .arg(conn_key_)
                          .arg(image.size()));
        return;
    }
    if (picture.width() > 256 || picture.height() > 256) picture = picture.scaled(256, 256, Qt::KeepAspectRatio);
    // A hot spot outside the image is put on its edge.
    const int x = int(std::min<uint32_t>(hotX, uint32_t(std::max(0, picture.width() - 1))));
    const int y = int(std::min<uint32_t>(hotY, uint32_t(std::max(0, picture.height() - 1))));
    setCursor(QCursor(QPixmap::fromImage(picture), x, y));
}

void veskStreamWindow::ensureDownloadBar() {
    if (downloadBar_) return;
    downloadBar_ = new QWidget(this);
    downloadBar_->setObjectName(QStringLiteral("downloadBar"));
    auto* row = new QHBoxLayout(downloadBar_);
    row->setContentsMargins(4, 0, 4, 0);
    downloadLabel_ = new QLabel(downloadBar_);
    downloadProgress_ = new QProgressBar(downloadBar_);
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
    for (QWidget* w : std::initializer_list<QWidget*>{downloadCancel_, downloadOpen_, dismiss})
        w->setFocusPolicy(Qt::NoFocus);
    connect(downloadCancel_, &QPushButton::clicked, this, [this] {
        if (conn_handler_ && downloadId_ != 0) conn_handler_->cancelDownload(downloadId_);
        downloadLabel_->setText(QStringLiteral("Download cancelled"));
        downloadCancel_->hide();
        downloadProgress_->hide();
        downloadId_ = 0;
    });
    connect(downloadOpen_, &QPushButton::clicked, this, [this] {
        if (!downloadFolder_.isEmpty()) QDesktopServices::openUrl(QUrl::fromLocalFile(downloadFolder_));
    });
    connect(dismiss, &QPushButton::clicked, this, [this] { statusBar()->hide(); });
    statusBar()->addWidget(downloadBar_, 1);
    statusBar()->setSizeGripEnabled(false);
}

void veskStreamWindow::downloadProgress(uint32_t transferId, const QString& name, quint64 received, quint64 size) {
    if (!conn_handler_) return;
    ensureDownloadBar();
    downloadId_ = transferId;
    downloadLabel_->setText(QStringLiteral("Receiving %1").arg(name));
    downloadProgress_->setValue(size == 0 ? 1000 : int(double(received) * 1000.0 / double(size)));
    downloadProgress_->show();
    downloadCancel_->show();
    downloadOpen_->hide();
    statusBar()->show();
}

void veskStreamWindow::downloadFinished(uint32_t transferId, const QString& name, const QString& path) {
    if (!conn_handler_) return;
    ensureDownloadBar();
    if (downloadId_ == transferId) downloadId_ = 0;
    const QFileInfo info(path);
    downloadFolder_ = info.absolutePath();
    downloadLabel_->setText(QStringLiteral("Received %1").arg(info.fileName().isEmpty() ? name : info.fileName()));
    downloadProgress_->hide();
    downloadCancel_->hide();
    downloadOpen_->show();
    statusBar()->show();
}

void veskStreamWindow::downloadFailed(uint32_t transferId, const QString& name, const QString& reason) {
    if (!conn_handler_) return;
    ensureDownloadBar();
    if (downloadId_ == transferId) downloadId_ = 0;
    downloadLabel_->setText(name.isEmpty() ? QStringLiteral("A file from the remote computer was not received: %1").arg(reason)
                                           : QStringLiteral("%1 was not received: %2").arg(name, reason));
    downloadProgress_->hide();
    downloadCancel_->hide();
    downloadOpen_->hide();
    statusBar()->show();
}

QString veskStreamWindow::downloadText() const {
    if (!downloadBar_ || !downloadBar_->isVisibleTo(const_cast<veskStreamWindow*>(this)) ||
        !const_cast<veskStreamWindow*>(this)->statusBar()->isVisibleTo(const_cast<veskStreamWindow*>(this)))
        return {};
    return downloadLabel_->text();
}

} // namespace sessionwindow

#pragma once
// A downloaded file on its way to the download folder, safely:
//  - the name the streamer sends is a basename only (safeFileName);
//  - the folder is opened once and everything is created relative to it
//    (openat), never following a symbolic link;
//  - the data goes into a new hidden ".partial" file (O_CREAT|O_EXCL), which
//    is renamed to its name only once complete, without ever replacing an
//    existing file: a clash gives "name (1).ext", "name (2).ext", ...;
//  - a file that does not complete is removed; nothing that existed before
//    is deleted or overwritten.

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>

namespace filetransfer {

// The name as a file name of its own, or nothing (with the reason) when it
// is empty, ".", "..", holds "/", NUL, a control character or invalid
// UTF-8, or is longer than NAME_MAX bytes.
std::optional<QString> safeFileName(const QString& name, QString* why = nullptr);

// "name (n).ext" for n > 0 (the extension is what follows the last dot,
// unless the dot leads the name), kept within NAME_MAX bytes.
QString numberedName(const QString& name, int n);

class DownloadFile {
public:
    DownloadFile() = default;
    ~DownloadFile();  // an unfinished file is removed
    DownloadFile(const DownloadFile&) = delete;
    DownloadFile& operator=(const DownloadFile&) = delete;

    // Opens (creating it, 0700, when missing) the folder and creates the
    // partial file for the name. False with the reason on failure.
    bool open(const QString& folder, const QString& safeName, QString* why);
    // Appends all bytes; false on a failure (the reason in error()).
    bool write(const char* bytes, size_t n);
    // Renames the partial file to its name (or the first free numbered
    // one); the final path, or empty on failure (the partial file is then
    // removed).
    QString commit();
    // Removes the partial file.
    void abort();
    bool isOpen() const { return fd_ >= 0; }
    QString error() const { return error_; }
    QString folder() const { return folder_; }

private:
    int dirFd_ = -1;
    int fd_ = -1;
    QByteArray partialName_;
    QString name_;
    QString folder_;
    QString error_;
};

} // namespace filetransfer

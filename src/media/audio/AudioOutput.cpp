#include "media/audio/AudioOutput.h"

#include "platform/PlatformLog.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QCoreApplication>
#include <QIODevice>
#include <QMediaDevices>
#include <QThread>

#include <cstring>

namespace media {

namespace {

// The sink reads from this; an empty buffer plays as silence so that the
// stream keeps running between packets.
class PullDevice : public QIODevice {
public:
    explicit PullDevice(AudioOutput::Pull pull) : pull_(std::move(pull)) {}
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return 1 << 16; }

protected:
    qint64 readData(char* data, qint64 maxSize) override {
        if (maxSize <= 0) return 0;
        int64_t got = pull_(data, maxSize);
        if (got < 0) got = 0;
        if (got < maxSize) std::memset(data + got, 0, size_t(maxSize - got));
        return maxSize;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    AudioOutput::Pull pull_;
};

class QtAudioOutput : public AudioOutput {
public:
    ~QtAudioOutput() override {
        if (thread_.isRunning()) {
            QMetaObject::invokeMethod(
                context_, [this] { close(); }, Qt::BlockingQueuedConnection);
            thread_.quit();
            thread_.wait();
        }
        delete context_;
    }
    bool failed() const override { return failed_.load(); }

    bool open(const AudioOutputFormat& format, Pull pull, QString* why) {
        if (!QCoreApplication::instance()) {
            *why = QStringLiteral("no application object");
            return false;
        }
        thread_.setObjectName(QStringLiteral("veskAudio - Output"));
        context_ = new QObject;
        context_->moveToThread(&thread_);
        thread_.start();
        bool ok = false;
        QMetaObject::invokeMethod(
            context_, [&] { ok = openOnThread(format, std::move(pull), why); }, Qt::BlockingQueuedConnection);
        return ok;
    }

private:
    bool openOnThread(const AudioOutputFormat& format, Pull pull, QString* why) {
        const QAudioDevice device = QMediaDevices::defaultAudioOutput();
        if (device.isNull()) {
            *why = QStringLiteral("no audio output device");
            return false;
        }
        QAudioFormat qformat;
        qformat.setSampleRate(format.sampleRate);
        qformat.setChannelCount(2);
        qformat.setSampleFormat(format.floatSamples ? QAudioFormat::Float : QAudioFormat::Int16);
        if (!device.isFormatSupported(qformat)) {
            *why = QStringLiteral("the output %1 does not play %2 Hz %3")
                       .arg(device.description())
                       .arg(format.sampleRate)
                       .arg(format.floatSamples ? QStringLiteral("float") : QStringLiteral("16-bit"));
            return false;
        }
        device_ = new PullDevice(std::move(pull));
        device_->open(QIODevice::ReadOnly);
        sink_ = new QAudioSink(device, qformat);
        // A few frames of device buffer: low latency, still no underruns.
        if (format.frameBytes > 0) sink_->setBufferSize(format.frameBytes * 4);
        QObject::connect(sink_, &QAudioSink::stateChanged, context_, [this](QAudio::State state) {
            if (state == QAudio::StoppedState && sink_->error() != QAudio::NoError && !closing_) {
                platform::log(QStringLiteral("Audio: output stopped (error %1)").arg(int(sink_->error())));
                failed_ = true;
            }
        });
        sink_->start(device_);
        if (sink_->state() == QAudio::StoppedState && sink_->error() != QAudio::NoError) {
            *why = QStringLiteral("the output %1 did not start (error %2)")
                       .arg(device.description())
                       .arg(int(sink_->error()));
            close();
            return false;
        }
        return true;
    }

    void close() {
        closing_ = true;
        if (sink_) {
            sink_->stop();
            delete sink_;
            sink_ = nullptr;
        }
        delete device_;
        device_ = nullptr;
    }

    QThread thread_;
    QObject* context_ = nullptr;  // lives on thread_
    QAudioSink* sink_ = nullptr;  // created and used on thread_ only
    PullDevice* device_ = nullptr;
    bool closing_ = false;
    std::atomic<bool> failed_{false};
};

} // namespace

std::unique_ptr<AudioOutput> AudioOutput::openDefault(const AudioOutputFormat& format, Pull pull, QString* why) {
    auto output = std::make_unique<QtAudioOutput>();
    if (!output->open(format, std::move(pull), why)) return nullptr;
    return output;
}

} // namespace media

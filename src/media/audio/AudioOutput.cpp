#include "media/audio/AudioOutput.h"

#include "platform/PlatformLog.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QIODevice>
#include <QTimer>
#include <QMediaDevices>
#include <QThread>

#include <algorithm>
#include <cstring>
#include <vector>

namespace media {

namespace {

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
        // Push mode, fed from a timer of this thread: the Pulse sink of Qt 6.4
        // in pull mode stalls unless the main thread's event loop runs, and
        // with a buffer of a few frames it takes one write and no more; its
        // default buffer (about 150 ms) keeps going.
        sink_ = new QAudioSink(device, qformat);
        io_ = sink_->start();
        // A Pulse stream of Qt 6.4 that follows another one in the process
        // sometimes stays corked with a full buffer; a suspend and resume
        // right after the start uncorks it.
        if (io_) {
            sink_->suspend();
            sink_->resume();
        }
        if (!io_ || (sink_->state() == QAudio::StoppedState && sink_->error() != QAudio::NoError)) {
            *why = QStringLiteral("the output %1 did not start (error %2)")
                       .arg(device.description())
                       .arg(int(sink_->error()));
            close();
            return false;
        }
        QObject::connect(sink_, &QAudioSink::stateChanged, context_, [this](QAudio::State state) {
            if (state == QAudio::StoppedState && sink_->error() != QAudio::NoError && !closing_) {
                platform::log(QStringLiteral("Audio: output stopped (error %1)").arg(int(sink_->error())));
                failed_ = true;
                if (timer_) timer_->stop();
            }
        });
        pull_ = std::move(pull);
        chunk_.assign(size_t(format.frameBytes > 0 ? format.frameBytes : 1920), 0);
        sampleFrameBytes_ = format.floatSamples ? 8 : 4;
        timer_ = new QTimer(context_);
        timer_->setTimerType(Qt::PreciseTimer);
        timer_->setInterval(5);
        QObject::connect(timer_, &QTimer::timeout, context_, [this] { feed(); });
        timer_->start();
        sinceRoom_.start();
        feed();
        return true;
    }

    // Fills the room the sink has (whole stereo samples): sound from the
    // buffer, silence where it has none, so that the stream never runs dry.
    void feed() {
        if (!sink_ || !io_ || closing_) return;
        qint64 room = sink_->bytesFree() / sampleFrameBytes_ * sampleFrameBytes_;
        if (room > 0) {
            sinceRoom_.restart();
        } else if (sinceRoom_.elapsed() > 300) {
            // The stream takes nothing although it runs: uncork it again.
            sink_->suspend();
            sink_->resume();
            sinceRoom_.restart();
        }
        while (room > 0) {
            const qint64 chunk = std::min<qint64>(room, qint64(chunk_.size()));
            room -= chunk;
            int64_t got = pull_(chunk_.data(), chunk);
            if (got < 0) got = 0;
            if (got < chunk) std::memset(chunk_.data() + got, 0, size_t(chunk - got));
            if (io_->write(chunk_.data(), chunk) != chunk) break;
        }
    }

    void close() {
        closing_ = true;
        delete timer_;
        timer_ = nullptr;
        if (sink_) {
            sink_->stop();
            delete sink_;
            sink_ = nullptr;
        }
        io_ = nullptr;
    }

    QThread thread_;
    QObject* context_ = nullptr;  // lives on thread_
    QAudioSink* sink_ = nullptr;  // created and used on thread_ only
    QIODevice* io_ = nullptr;     // the sink's
    QTimer* timer_ = nullptr;
    Pull pull_;
    std::vector<char> chunk_;
    int sampleFrameBytes_ = 4;
    QElapsedTimer sinceRoom_;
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

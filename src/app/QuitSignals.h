#pragma once
// SIGTERM, SIGINT and SIGHUP end the program the ordinary way (the saved
// computers are written on the way out) instead of killing it. The handler
// only writes a byte to a pipe; the main loop reads it and quits.

#include <QObject>

class QSocketNotifier;

namespace app {

class QuitSignals : public QObject {
    Q_OBJECT
public:
    explicit QuitSignals(QObject* parent = nullptr);
    ~QuitSignals() override;
    bool installed() const { return notifier_ != nullptr; }

private:
    QSocketNotifier* notifier_ = nullptr;
};

} // namespace app

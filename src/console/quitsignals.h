#pragma once
// Requests from outside to end the program: Ctrl+C and, on Unix, SIGTERM,
// SIGHUP and SIGUSR1 (the station window's Stop, sent to its children).
// While an object of this class lives they no longer end the process at
// once; they arrive as `received` on the user-interface thread, where the
// window closes as if its Close button had been pressed and a batch run ends
// as if its operator had asked.

#include <QObject>
#include <QString>

namespace vx {

class QuitSignals : public QObject {
    Q_OBJECT
public:
    // One at a time; the default handling returns when it is destroyed.
    explicit QuitSignals(QObject *parent = nullptr);
    ~QuitSignals() override;

    // Whether a request has arrived since this object was made, even one
    // the event loop has not yet handed on; safe from any thread.
    static bool Pending();

signals:
    // `name` says how the request came: "Ctrl+C", "SIGTERM", "SIGHUP", "Stop".
    void received(const QString &name);
};

} // namespace vx

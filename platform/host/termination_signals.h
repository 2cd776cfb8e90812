#pragma once

#include <QObject>
#include <QString>

#include <csignal>

class QSocketNotifier;

namespace zolv::platform::host {

// Turns the termination signals a session end, `kill` or a terminal sends (SIGTERM, SIGINT, SIGHUP)
// into a Qt signal on the owning thread's event loop, so that the program can quit in order. The
// handler only notes the signal and wakes an eventfd that a socket notifier reads. A second termination
// signal, for when the orderly quit hangs, ends the process at once by the signal's default action.
//
// A signal the process was started to ignore (nohup, a background job) stays ignored. One object may
// be installed per process at a time; destroying it puts back the dispositions it found.
//
// Thread use: created, installed and destroyed on one thread, whose event loop emits `received`. The
// handler may run on any thread; it touches only atomics and the eventfd.
class TerminationSignals : public QObject
{
    Q_OBJECT

public:
    static constexpr int kHandledSignalCount = 3;

    explicit TerminationSignals(QObject *parent = nullptr);
    ~TerminationSignals() override;

    // Installs the handlers. False (with the reason) when the pipe cannot be made, the handlers cannot
    // be set or another object is installed.
    bool install(QString *error);

    // "SIGTERM", "SIGINT" or "SIGHUP"; the number for any other signal.
    static QString signalName(int signalNumber);

signals:
    // A first termination signal arrived.
    void received(int signalNumber);

private:
    void readWake();
    void uninstall();

    bool m_installed = false;
    QSocketNotifier *m_notifier = nullptr;
    struct sigaction m_previous[kHandledSignalCount] = {};
};

} // namespace zolv::platform::host

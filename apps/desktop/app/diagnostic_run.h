#pragma once

// Smoke and isolated diagnostic runs: their throw-away or isolated storage, the engine process an
// isolated run owns, its diagnostic lines on standard error and how the engine's end becomes the
// program's exit code.

#include <QElapsedTimer>
#include <QJsonObject>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QTimer>

class QQuickWindow;
class QTemporaryDir;

namespace zolv::desktop {

class Backend;

constexpr int kExitStorageRejected = 5;
constexpr int kExitEngineNotStarted = 6;
constexpr int kExitEngineFailed = 7;

// Throw-away settings of a smoke run in a fresh temporary directory; with `diagnosticNames` the
// application takes the names of diagnostic runs. False when the directory could not be made.
bool prepareSmokeStorage(const QTemporaryDir &directory, bool diagnosticNames);

// Checks ZOLV_TEST_ROOT (a new, empty, ordinary directory below the temporary directory) and moves
// every setting and location of the program below its "ui" directory. Returns the canonical root, or
// an empty text after printing the refusal line.
QString prepareIsolatedStorage();

// The organisation "Zolv.Diagnostics" and an application name of its own for every run.
void useDiagnosticNames();

// One monotonic clock for the start-up timestamps of the diagnostic lines.
struct StartupClock
{
    QElapsedTimer clock;
    qint64 applicationReadyMs = 0;
    qint64 backendReadyMs = 0;
    qint64 qmlLoadStartedMs = 0;
    qint64 qmlReadyMs = 0;
    qint64 now() const { return clock.elapsed(); }
};

// Writes one diagnostic line on standard error and flushes it.
void printDiagnostic(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The first-frame line: start-up timestamps, the scene graph's API and the pixel ratio.
QJsonObject firstFrameReport(const StartupClock &clock, QQuickWindow *window);

// The engine process of an isolated run and the exit rule: the program ends with the run's own code
// when the engine ended well, with 7 when it failed, outlived the shutdown deadline or had to be
// terminated after the event loop.
class IsolatedEngine : public QObject
{
public:
    static constexpr int kStartWaitMs = 5000;
    static constexpr int kShutdownDeadlineMs = 23000;
    static constexpr int kFinalShutdownWaitMs = 2000;
    static constexpr int kTerminateWaitMs = 1000;

    IsolatedEngine(Backend *backend, const StartupClock &clock, int *runExitCode);

    // Starts the engine with the root in its environment; false when it did not start in time.
    bool start(const QString &program, const QString &canonicalRoot, const QString &socketName);
    // Connected to Backend::exitRequested.
    void onExitRequested();
    // After the event loop: stops an engine that still runs; returns the final exit code.
    int finish(int loopExitCode);
    bool isolated() const { return m_started; }

private:
    void onFinished(int exitCode, QProcess::ExitStatus status);
    bool running() const { return m_process.state() != QProcess::NotRunning; }
    bool endedBadly() const { return m_finished && (m_exitCode != 0 || m_exitStatus != QProcess::NormalExit); }

    Backend *m_backend;
    const StartupClock &m_clock;
    int *m_runExitCode;
    QProcess m_process;
    QTimer m_deadline;
    bool m_started = false;
    bool m_shutdownUnderWay = false;
    bool m_finished = false;
    int m_exitCode = 0;
    QProcess::ExitStatus m_exitStatus = QProcess::NormalExit;
};

// The isolated state line, once: the engine's pid, when its first usable state came, and whether audio
// runs, the microphone is muted and the emergency mute holds.
void connectIsolatedStateLine(Backend *backend, const StartupClock &clock);

} // namespace zolv::desktop

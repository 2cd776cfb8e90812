#pragma once

#include <QJsonObject>
#include <QString>
#include <QtGlobal>

#include <memory>

// The one VST 3 audio effect a worker hosts, as the rest of the worker sees it: loading and
// preparing it, activation, parameter edits, state capture and restore, its information document
// and block processing.
//
// Threads: everything runs on the main thread except process and flushParameters (the audio
// thread, only while the main thread is not initialising, negotiating, restoring or tearing down)
// and restartFlags and tailSamples (any thread). Refusals write a user message into the error text
// and leave the plug-in as it was.
namespace zolv::plugin {

// What captureActiveState hands the serve mode beside the document (40 bytes).
struct ActiveStateRecord {
    quint64 parameterRevision = 0;
    quint64 consumedSequence = 0;
    quint64 submittedSequence = 0;
    quint32 latencyFrames = 0;
    quint32 reserved = 0;
    quint64 returnedRevision = 0;
};
static_assert(sizeof(ActiveStateRecord) == 40);

class WorkerPlugin {
public:
    // Bits of restartFlags that stop block processing until the next successful bus negotiation.
    static constexpr quint32 kIoChanged = 2;
    static constexpr quint32 kLatencyChanged = 8;

    WorkerPlugin();
    ~WorkerPlugin();
    WorkerPlugin(const WorkerPlugin &) = delete;
    WorkerPlugin &operator=(const WorkerPlugin &) = delete;

    // Loads the module (a bundle folder or a .so), creates the class whose id is classId (any case)
    // and negotiates its buses; once per worker. maxFrames 1..512, sampleRate 8000..96000.
    bool initialize(const QString &modulePath, const QString &classId, int sampleRate, int maxFrames,
                    bool sidechain, QString &error);
    bool setActive(bool active, QString &error);
    // Negotiates the buses again (while inactive), clearing restartFlags and fault on success.
    bool reconfigure(QString &error);
    // The main thread's periodic service: returned values into the controller, latency and tail.
    void idle();

    quint32 restartFlags() const;
    quint32 tailSamples() const;
    quint64 parameterRevision() const;
    // Values the plug-in returned for its read-only parameters (its output levels) since creation or
    // the last restore; they move neither the parameter revision nor "returnedRevision".
    quint64 outputParameterSequence() const;
    // A fault of the plug-in's own (a refused or throwing process, a non-finite output); cleared by
    // a successful reconfigure. Any thread.
    bool fault() const;

    bool setParameter(quint32 parameterId, double value, qint32 sampleOffset, QString &error);

    // The plug-in state document {"component", "controller"}, or an empty object on refusal.
    QJsonObject captureState(QString &error);
    QJsonObject captureActiveState(ActiveStateRecord &record, QString &error);
    bool restoreState(const QJsonObject &document, QString &error);

    // Shows the plug-in's editor view in a window of its own, transient for the X11 window owner
    // (another process's); refusals leave no editor behind.
    bool openEditor(quint64 owner, QString &error);
    // Requests the editor's removal and removes it unless an editor call is in progress (idle
    // completes it then).
    void closeEditor();

    // The information document (20 members).
    QJsonObject info();

    // Audio thread. Interleaved stereo blocks of up to maxFrames frames; the sidechain input may be
    // null unless a sidechain was requested. False leaves the output silent (or untouched when the
    // output is null or frames is out of range).
    bool process(const float *mainInput, const float *sidechainInput, float *output, int frames);
    // Audio thread, while paused: hands pending edits to the plug-in in zero-frame blocks; true
    // when none is left.
    bool flushParameters();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace zolv::plugin

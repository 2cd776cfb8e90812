#pragma once

#include <QJsonObject>
#include <QString>

namespace zolv::engine {

// Smart tuning. Main thread only.
class Tuning
{
public:
    virtual ~Tuning() = default;
    // Every operation whose name begins with "tuning".
    virtual QJsonObject tuningCommand(const QString &op, const QJsonObject &args) = 0;
    // A loudness-matched comparison runs on the graph in force: edits then rebuild instead of
    // changing it live. None runs until tuning lands.
    virtual bool isComparisonRunning() const { return false; }
    // Ends a running comparison before a new graph replaces the one it holds: true when none runs,
    // when it was told to leave once audio settles, or when the engine confirmed its end; false with
    // the text in `error` when the engine did not (the comparison is then marked failed).
    virtual bool clearComparison(QString &error)
    {
        Q_UNUSED(error);
        return true;
    }
    // The device tick's poll of a running tuning pass.
    virtual void pollTuning() {}
    // The status document under the state key "tuning"; empty when tuning is not hosted.
    virtual QJsonObject tuningStatus() const { return {}; }
    // Ends the current run: audio stops, the microphone or emergency mute engages, a new graph
    // replaces the session's.
    virtual void cancelTuning() {}
};

} // namespace zolv::engine

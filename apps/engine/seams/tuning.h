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
    // The device tick's poll of a running tuning pass.
    virtual void pollTuning() {}
};

} // namespace zolv::engine

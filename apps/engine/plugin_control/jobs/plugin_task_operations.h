#pragma once

#include "plugins/isolation/isolated_plugin.h"

#include <QByteArray>
#include <QString>

#include <cstdint>

namespace zolv::engine {

// The control operations a job's task calls on the instance's running plug-in, beside what
// `HostedPlugin` reads (status, latency, tail, stream generation). The isolated plug-in answers them
// for real; a test's plug-in scripts them. Each returns true when done, else false with one message.
// Control thread only.
class PluginTaskOperations
{
public:
    using RunStatistics = plugins::IsolatedPlugin::Statistics;
    using ActiveStateSnapshot = plugins::IsolatedPlugin::ActiveStateSnapshot;

    virtual ~PluginTaskOperations() = default;

    virtual bool info(QByteArray &infoJson, QString &error, bool tolerateTimeout) = 0;
    virtual bool setParameter(std::uint32_t id, double value, std::int32_t sampleOffset, QString &error) = 0;
    virtual bool captureState(QByteArray &state, QString &error) = 0;
    virtual bool captureActiveStateSnapshot(ActiveStateSnapshot &snapshot, QString &error) = 0;
    // The state before the worker is put away; the plug-in never plays again.
    virtual bool captureExitState(QByteArray &state, QByteArray &infoJson, QString &error) = 0;
    virtual bool openEditor(std::uint64_t parentWindow, QString &error) = 0;
    virtual bool closeEditor(QString &error) = 0;
    virtual bool reconfigure(QString &error) = 0;
    virtual bool resume(QString &error) = 0;
    virtual void retireUnresponsiveWorker() = 0;
    virtual void stop() = 0;
    // 0 ready, 2 wait, 3 unusable; expectedLatency -1 for any.
    virtual int readiness(std::int64_t expectedLatency) const = 0;
    virtual RunStatistics runStatistics() const = 0;
};

} // namespace zolv::engine

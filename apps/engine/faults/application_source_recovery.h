#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <map>
#include <memory>
#include <optional>

namespace zolv::engine {

// The application captures as the fast recovery sees them (external sources and loopback capture).
// Main thread.
class ApplicationCaptures
{
public:
    // Loopback capture states.
    static constexpr int kStateError = 4;
    static constexpr int kStateEnded = 5;

    virtual ~ApplicationCaptures() = default;
    // Source id to selection string.
    virtual QJsonObject applicationSelections() const = 0;
    // The capture state of a listed source; empty when the source is not listed.
    virtual std::optional<int> captureState(const QString &sourceId) const = 0;
    // The selection names a whole process tree (those recover through their own path).
    virtual bool isProcessTreeKey(const QString &selection) const = 0;
    // Records, once per capture, the selected identity of an admitted capture that ended or failed;
    // the identity when it was recorded now (a capture that stays ended asks for one listing only).
    virtual std::optional<QString> recordProcessTreeIdentity(const QString &sourceId) = 0;
    virtual bool isExternalSourceRefreshRunning() const = 0;
    virtual void refreshExternalSources() = 0;
    // Starts the 150 ms timer whose slot restarts the listed sources one per timeout.
    virtual void startFastRecoveryTimer() = 0;
};

// Application captures that ended or failed are queued once for a quick restart while listed; ended
// process captures whose identity was recorded bring the external source scan back.
//
// Thread use: the Runtime's main thread (the device tick).
class ApplicationSourceRecovery
{
public:
    struct Conditions {
        bool engineRunning = false; // an engine exists and audio runs
        bool emergency = false;
        bool audioEngaged = false;
        const QJsonObject *sessionDocument = nullptr;
    };

    explicit ApplicationSourceRecovery(ApplicationCaptures &captures) : m_captures(captures) {}

    void fastRecoverApplicationSources(const Conditions &conditions);

    // Source ids waiting for the restart timer; its slot takes them out.
    QStringList fastRecoveryList;
    const std::map<QString, QString> *processTreeRecoveries() const { return m_processTreeRecoveries.get(); }

private:
    ApplicationCaptures &m_captures;
    std::shared_ptr<std::map<QString, QString>> m_processTreeRecoveries;
};

} // namespace zolv::engine

#pragma once

#include "apps/engine/device_work/application_source.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSet>
#include <QString>

#include <cstdint>
#include <map>
#include <memory>

namespace zolv::engine {

class ApplicationCaptureHost;
class AudioSessionLease;

// A capture that was started but not yet admitted to the audio graph, or one being withdrawn.
struct PendingApplicationCapture
{
    QJsonObject source;            // the session's source object at start
    QString identity;              // normalised image path the capture was started for
    QString instanceId;            // process creation time, lower-case hexadecimal
    std::uint32_t pid = 0;
    std::uint64_t ownerGeneration = 0;
    std::uint64_t audioStopGeneration = 0;
    const void *engine = nullptr;  // compared, never dereferenced
    bool attached = false;
    bool retiring = false;
};

// The Runtime's captures of independent application sources: started make-before-break, admitted
// by the 100 ms pass only for the very process instance, engine and session they were started for,
// and retired into lease slots so that nothing the engine may read is freed here.
//
// Thread use: the Runtime's main thread only; the engine reads only the rings' admission words.
class ApplicationCaptureMap
{
public:
    static constexpr std::size_t kLargestCaptureCount = 64;

    // `storage`: where the captures live; the audio stop parks that map's sources in its retirement
    // lease. Null: the map keeps its own.
    explicit ApplicationCaptureMap(ApplicationCaptureHost &host,
                                   std::map<QString, std::unique_ptr<ApplicationSource>> *storage = nullptr);
    ~ApplicationCaptureMap();
    ApplicationCaptureMap(const ApplicationCaptureMap &) = delete;
    ApplicationCaptureMap &operator=(const ApplicationCaptureMap &) = delete;

    // Starts (or switches to) the capture of `pid` for the source; an empty expected instance takes
    // whatever instance runs. False with the user text.
    bool startApplicationCapture(const QString &sourceId, std::uint32_t pid, QString &error,
                                 const QString &expectedInstance = QString());
    // Withdraws and detaches the source's capture and moves it into a lease slot; an empty lease
    // reserves one. False with the text; a failed detachment latches an audio fault.
    bool retireApplicationCapture(const QString &sourceId, QString &error,
                                  std::shared_ptr<AudioSessionLease> lease = {});
    // Retires every pending capture; admitted ones are left to the caller.
    void retireAllApplicationCaptures();
    // The admission pass of the 100 ms tick.
    void resumePendingApplicationCaptures();

    // Brings every selected source in line with its application, in key order.
    void refreshProcessTreeCaptures();
    // Retires the capture of a source that left its channels, keeps a live one, replaces an ended or
    // failed one and otherwise starts the one listed instance; a refused identity is left alone.
    void refreshProcessTreeCapture(const QString &sourceId);
    // Records, once per capture object, that an admitted capture of the selection ended or failed;
    // true when it was recorded now.
    bool recordProcessTreeIdentity(const QString &sourceId, ExternalMusic &source);

    bool isCurrent(const PendingApplicationCapture &record, const QJsonObject &currentSource,
                   const QString &sourceId) const;

    ExternalMusic *capture(const QString &sourceId) const;
    const std::map<QString, std::unique_ptr<ApplicationSource>> &captures() const { return m_captures; }
    const std::map<QString, PendingApplicationCapture> &pending() const { return m_pending; }
    const QJsonObject &messages() const { return m_messages; }
    QJsonObject &messages() { return m_messages; }
    QSet<QString> &refusedIdentities() { return m_refusedIdentities; }
    std::map<QString, QString> &fastRecoverIdentities() { return m_fastRecoverIdentities; }
    const QSet<QString> &refusedIdentities() const { return m_refusedIdentities; }

private:
    QJsonObject sessionSource(const QString &sourceId) const;
    void retireStale(const QString &sourceId, PendingApplicationCapture &record, const QString &text);

    ApplicationCaptureHost &m_host;
    std::map<QString, std::unique_ptr<ApplicationSource>> m_ownCaptures;
    std::map<QString, std::unique_ptr<ApplicationSource>> &m_captures;
    std::map<QString, PendingApplicationCapture> m_pending;
    QJsonObject m_messages;
    QSet<QString> m_refusedIdentities;
    std::map<QString, QString> m_fastRecoverIdentities;
};

// The first object of the array whose "id" equals the id; an empty object when none does.
QJsonObject findJsonObjectById(const QJsonArray &array, const QString &id);
// Whether some input channel of the session lists the source.
bool channelsReferenceSource(const QJsonObject &session, const QString &sourceId);
// A selected process or system capture that is starting or capturing.
bool isLiveSelectedCapture(const QJsonObject &status);
// What a source (given by its status) would need to start again as it runs now: a live selected
// system capture gives {"mode", "deviceId", "riskAccepted"}, any other live selected capture
// {"mode": "process", "pid", "identity", "instanceId"}; empty when the source is not live.
QJsonObject restorableSourceDescriptor(const QJsonObject &status);

} // namespace zolv::engine

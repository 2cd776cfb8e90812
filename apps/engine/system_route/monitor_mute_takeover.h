#pragma once

#include "apps/engine/seams/route_guardian.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <functional>
#include <map>
#include <memory>

namespace zolv::engine {

// What one reconciliation reads of the Runtime.
struct MonitorMuteInputs {
    bool fixtureInstalled = false; // the regression fixture: no native device is touched
    bool clientConnected = false;
    bool inventoryReady = false;
    QJsonArray outputs;            // the device inventory's "outputs"
    QString monitorOutputId;
    QString monitorBindingEndpointId;
    bool outputMuted = false;
    bool previewMuted = false;
    QString mutedSpareOutputId;    // held by the system sound takeover; never muted here
};

// While the user mutes the engine's outputs, the physical system outputs concerned are muted too,
// each held by a guardian lease of its own so that the endpoint's mute is put back even when the
// engine crashes. One entry per muted endpoint, keyed by its native id in case-sensitive order. A
// failed entry is never retried: it stays (and reports its error) until its endpoint stops being a
// target. A target whose old entry is still releasing gets a new one only after that release
// completed, so that two guardians never share one journal.
//
// Thread use: the Runtime's main thread. Only removing an entry blocks (the guardian's bounded
// release, immediate when it has already ended).
class MonitorMuteTakeover
{
public:
    struct Host {
        RouteGuardians *guardians = nullptr;
        QString dataLocation; // the writable application-local data location
        // The engine's last error text.
        std::function<void(const QString &)> setLastError;
        // The monitor output selection that waited for a held mute; true when it succeeded. Unset:
        // nothing to retry.
        std::function<bool()> retryMonitorSelection;
    };

#ifdef _WIN32
    static constexpr char kChangedFromOutside[] = "设备静音状态已改变，请检查 Windows 音量或重新切换静音";
#else
    static constexpr char kChangedFromOutside[] = "设备静音状态已改变，请检查系统音量或重新切换静音";
#endif
    static constexpr char kRestoreIncomplete[] = "本地静音恢复未完成：";

    explicit MonitorMuteTakeover(Host host);
    ~MonitorMuteTakeover();
    MonitorMuteTakeover(const MonitorMuteTakeover &) = delete;
    MonitorMuteTakeover &operator=(const MonitorMuteTakeover &) = delete;

    // One reconciliation of the entries with the wanted mutes; nothing changes while no control
    // client is connected or the inventory is not ready, so existing mutes stay in force.
    void sync(const MonitorMuteInputs &inputs);
    // Whether a sync with these inputs reconciles anything: the endpoints are left alone without a
    // client, before the inventory, and under the test fixture.
    static bool reconciles(const MonitorMuteInputs &inputs);
    // Whether a mute is asked for: without one no endpoint is a target, whatever the other inputs.
    static bool hasTargets(const MonitorMuteInputs &inputs) { return inputs.outputMuted || inputs.previewMuted; }
    // {"requested", "pending", "error"}: requested as given; pending while an entry releases or
    // acquires; the error of the last failed entry (in key order) that is not releasing.
    QJsonObject status(bool requested) const;
    // The endpoint has an entry, in whatever state (the spare takeover leaves such endpoints alone).
    bool holds(const QString &nativeId) const;
    // The endpoint's entry is neither releasing nor failed and its guardian is healthy.
    bool holdsHealthy(const QString &nativeId) const;
    // The monitor output selection waits for a held mute; the next reconciliation retries it.
    void setSelectionPending(bool pending) { m_selectionPending = pending; }
    bool selectionPending() const { return m_selectionPending; }
    // Releases every entry (blocking, bounded), as at the start of the Runtime's destruction.
    void clear();

private:
    struct Entry {
        std::unique_ptr<RouteGuardianClient> guardian;
        bool releaseRequested = false;
        bool failed = false;
        QString error;
    };

    // Steps one entry; false when it completed its release and must be removed.
    bool reconcile(Entry &entry, bool wanted);
    Entry acquire(const QString &nativeId);

    Host m_host;
    std::map<QString, Entry> m_entries; // QString orders by UTF-16 code units
    bool m_selectionPending = false;
};

} // namespace zolv::engine

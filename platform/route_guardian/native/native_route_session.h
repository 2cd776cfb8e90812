#pragma once

#include "platform/route_guardian/decisions/route_endpoint_backend.h"
#include "platform/route_guardian/native/native_endpoints.h"
#include "platform/route_guardian/native/volume_observer.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <memory>

namespace zolv::platform::route_guardian {

// The guardian's handle on the render endpoint a lease is about (the ingress): it opens what every
// later change needs, answers the route decisions' questions about the endpoint system, makes the
// default and mute changes with exactly one readback each, and keeps a record of every native step
// it took (the last 64). No operation throws: each returns false with its reason in the last-step
// fields and in the step record.
//
// Thread use: the thread that opened it; the observer's listener runs on the endpoints' thread.
class NativeRouteSession final : public RouteEndpointBackend
{
public:
    static constexpr int kMaxRecordedSteps = 64;

    explicit NativeRouteSession(NativeEndpoints endpoints);
    ~NativeRouteSession() override;
    NativeRouteSession(const NativeRouteSession &) = delete;
    NativeRouteSession &operator=(const NativeRouteSession &) = delete;

    // `verifyAndWatch`: the ingress must be an active render endpoint, its mute and volume are
    // taken and watched; `spareWatch` (with it only) is the observer's physical-spare mode.
    bool open(const QByteArray &endpointId, bool verifyAndWatch, bool spareWatch);

    void recordStep(const QString &step, const QString &hresultText, const QString &message);
    // Records one call of the endpoint system; true when it did not fail.
    bool checkHresult(platform::host::HRESULT hr, const QString &step);

    QByteArray endpointId() const override { return m_endpointId; }
    bool isAvailableRender(const QByteArray &id) override;
    bool isVerifiedPhysicalRender(const QByteArray &id) override;
    bool readDefault(int role, QByteArray &id) override;
    bool setDefault(int role, const QByteArray &id) override;
    bool readMute(bool &muted) override;
    // The plain form (`changedOut` null) and the repair form of the mute set.
    bool setMute(bool mute, bool *changedOut);
    bool setMute(bool mute) override { return setMute(mute, nullptr); }
    bool repairMute(bool &changed) override { return setMute(true, &changed); }
    bool muteOwnershipLost() const override { return m_observer && !m_observer->muteOwned(); }
    QByteArray hardwareIdentity(const QByteArray &id) override;
    int ingressVirtualMixerTopology() override;
    QList<VirtualCableEntry> listVirtualCableEndpoints() override;
    bool activeRenderEndpoints(QList<QByteArray> &ids) override;
    IngressPresence probeIngress() override;

    // {"lastStep", "hresult", "nativeError", "operations", "observedMute", "observedRole",
    // "observedDefault", "callback"}; "callback" holds the observer's counters, {} without one.
    QJsonObject diagnostics() const;

    const NativeEndpoints &endpoints() const { return m_endpoints; }
    VolumeObserver *observer() const { return m_observer.get(); }
    QString lastStep() const { return m_lastStep; }
    QString nativeError() const { return m_nativeError; }
    QString hresult() const { return m_hresult; }
    const QJsonArray &operations() const { return m_operations; }

private:
    NativeEndpoints m_endpoints;
    std::shared_ptr<VolumeObserver> m_observer;
    std::uint64_t m_watch = 0;
    bool m_volumeOpen = false;
    QByteArray m_endpointId;
    QString m_lastStep;
    QString m_nativeError;
    QString m_hresult;
    QJsonArray m_operations;
    bool m_observedMute = false;
    int m_observedRole = -1;
    QByteArray m_observedDefault;
};

// Whether `spareId` can stand in for the physical monitor: 2 a usable spare (physical, distinct
// hardware, hardware mute, no role's default, no active session), 1 one that is still playing, 0
// anything else.
int classifyPhysicalSpare(const NativeEndpoints &endpoints, const QByteArray &monitorId, const QByteArray &spareId);

// "Cannot prepare Zolv system-default routing: <message> HRESULT=0x<8 hex digits>".
QString systemDefaultRoutingError(const char *message, platform::host::HRESULT hr);

} // namespace zolv::platform::route_guardian

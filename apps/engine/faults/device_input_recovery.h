#pragma once

#include <memory>

#include "apps/engine/faults/device_arrivals.h"
#include "apps/engine/routing/startup_routing_plan.h"
#include "apps/engine/seams/input_recovery.h"

#include <QJsonArray>
#include <QJsonObject>

namespace zolv::engine {

// Every fresh device inventory passes through here: it is installed, the arrival handlers look at
// it, and the input bindings the running engine uses are reconciled with the devices present.
// Nothing to do, a microphone rebind to the saved input that is back, a full live input recovery,
// or a hand-over to the automatic recovery. Only input bindings change, only in the engine and in
// the active set; each live change is tried once per fingerprint of what it acted on.
//
// A live change that the engine took while the Runtime moved on is not recorded in the active
// set: the next inventory looks again.
//
// Thread use: the Runtime's main thread only.
class DeviceInputRecovery final : public InputRecovery
{
public:
    DeviceInputRecovery(FaultHost host, AudioRecoveryState &recovery, DeviceArrivals &arrivals)
        : m_host(host), m_recovery(recovery), m_arrivals(arrivals)
    {
    }

    void recoverInputs(const QJsonObject &previousInventory, const QJsonObject &inventory) override;

private:
    // The server's graph as the new inventory tells it closes a loop through the bindings that run
    // (a device came that records a bound output): the audio stops with the loop's text before the
    // mix is heard again, and stays stopped until a start that the routes pass.
    bool stopOnFeedbackLoop();
    bool resolvable(const QJsonArray &bindings, bool isInput) const;
    bool targetExists(const QJsonObject &binding, bool isSource) const;
    bool anyExistingSource(const QJsonArray &bindings) const;
    // Phase 4: true when the change was tried (its outcome is recorded and the state published when
    // its devices have opened) or waits for the one under way.
    bool tryLiveChange(const QJsonArray &newInputs, bool needFull, const QString &savedEndpoint);
    void handOver(bool planOk, const StartupRoutingPlan &plan, bool outputsOk);

    FaultHost m_host;
    AudioRecoveryState &m_recovery;
    DeviceArrivals &m_arrivals;
    bool m_changeWhileBusy = false;
    // Changes that failed in a row because the audio service did not answer; each is tried again a
    // second later, up to a limit.
    int m_unansweredAttempts = 0;
    std::shared_ptr<int> m_alive = std::make_shared<int>(0); // a change's outcome is taken only while this lives
};

} // namespace zolv::engine

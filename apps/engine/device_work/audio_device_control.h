#pragma once

#include "apps/engine/base/audio_ownership_claim.h"
#include "apps/engine/device_work/application_source.h"
#include "apps/engine/device_work/audio_device_request.h"
#include "apps/engine/device_work/audio_device_work.h"
#include "apps/engine/device_work/lifecycle_gates.h"
#include "apps/engine/state/writing/kept_section.h"
#include "core/audio/engine/wasapi_audio.h"

#include <QJsonObject>
#include <QString>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace zolv::platform {
class EndpointTransport;
}

namespace zolv::platform::host {
class Clock;
}

namespace zolv::engine {

class AudioDeviceWork;
class AudioSessionLease;
class SessionPreparation;
class SettingsStore;
class StartServices;

// The Runtime's audio side between a routing plan and running devices: the start that claims the
// ownership word and hands a request to the device work, the gates that tell whether a transition is
// in flight, the stop that takes the word back and hands everything to the retirement thread, and the
// user's emergency mute with its resume.
//
// Thread use: the Runtime's main thread only. Other threads meet this state only through the
// ownership word, the leases' halt flags and stop contexts, and acknowledged engine commands.
class AudioDeviceControl
{
public:
    // What the control borrows from the Runtime; every reference outlives it.
    struct Host {
        AudioOwnershipClaim &claim;
        SettingsStore &settings;
        session::MixSettings &mixSettings;
        QString &errorText;
        const platform::host::Clock &clock; // the interrupt time of every audio time limit
        StartServices &services;
    };

    // The Runtime's values a start copies.
    struct StartContext {
        float monitorVolume = 1.0f;
        bool monitorMuted = false;
        QString monitorMixId = QStringLiteral("mix-monitor");
        QJsonObject sessionDocument;
        session::ModuleRecordTable moduleInstances;
        std::uint64_t ownerGeneration = 0;
        std::uint64_t sessionRevision = 0;
        std::uint64_t bindingRevision = 0;
        bool controlClientConnected = false;
    };

    static constexpr qint64 kRetirementLimit100ns = 50000000;   // 5 s
    static constexpr qint64 kConfirmationLimit100ns = 20000000; // 2 s

    AudioDeviceControl(Host host, std::shared_ptr<SessionPreparation> preparation);
    ~AudioDeviceControl();
    AudioDeviceControl(const AudioDeviceControl &) = delete;
    AudioDeviceControl &operator=(const AudioDeviceControl &) = delete;

    // Turns a plan into a submitted start; false with the refusal (nothing kept, or the start halted
    // when the submission itself failed). `expectedEpoch`: the latched word a recovery start takes over.
    bool beginAudioDeviceStart(const StartupRoutingPlan &plan, const QString &audioMode, const StartContext &context,
                               QString &error, std::optional<std::uint32_t> expectedEpoch = std::nullopt);

    // Cancels an outstanding start.
    void haltAudio();
    // Takes the word back and hands the running session to retirement; false when nothing to stop.
    bool stopAudioDevices();
    // Finishes a stop once retirement is complete; poisons the word past 5 s. Every device tick.
    void awaitAudioRetirement();
    // The full audio stop without a session: the claim advances into the retirement stamp, which
    // the next awaitAudioRetirement finishes.
    void advanceForStop() { takeStopStamp(); }

    // "panic" (engage) and "resume": the reply of the op.
    QJsonObject applyUserEmergency(bool engage);
    // Live binding changes of the running session (live_bindings.cpp): the checked output entries
    // (with the transport and slot description when `slotMixKeys` is set), the transport alone, or
    // the inputs go to the running engine; true when no session runs. A refusal leaves the running
    // plan as it was. `precommit` may refuse the outputs once their paths are open.
    bool applyLiveOutputEntries(const std::vector<OutputClaim> &entries, platform::EndpointTransport *transport,
                                const std::array<std::uint64_t, kVirtualOutputSlots> *slotMixKeys,
                                const std::function<bool()> &precommit, QString &error);
    bool attachLiveEndpointTransport(platform::EndpointTransport *transport,
                                     const std::array<std::uint64_t, kVirtualOutputSlots> &slotMixKeys, QString &error);
    bool applyLiveInputBindings(const QJsonArray &inputs, const QJsonObject &document, QString &error);
    // The device tick's phase that sees a resume (or a repeated engage) through.
    void completeUserEmergency();
    // Whether the engine's answers, all in at `answeredAt`, came within 2 s of the command; else
    // poisons the word with the time-out message. The store write that follows the answers is the
    // control side's own work, not the devices': it does not count against their limit.
    bool withinConfirmationDeadline(qint64 answeredAt);
    bool virtualOutputsIntact() const;

    // An audio ownership transition is in flight.
    bool isAudioEngaged() const;
    bool isLifecycleBusy(bool strict) const
    {
        return engine::isLifecycleBusy(lifecycleFactsSource ? lifecycleFactsSource() : lifecycleFacts, strict);
    }
    void reportNoSafeDevicePlan(const QString &message) { engine::reportNoSafeDevicePlan(switchStatus, message); }
    // The interrupt time now, in 100 ns.
    qint64 currentInterruptTime() const;
    // The device work's part of the lifecycle status.
    QJsonObject audioDeviceWorkStatus(std::uint64_t ownerGeneration) const;

    // The finished preparation of the outstanding start, or null (the fault tick adopts it).
    std::unique_ptr<PreparationJob> takePreparedStart();
    // The adopted session runs: its lease and engine are held and the start is over.
    void adoptRunningSession(std::shared_ptr<AudioSessionLease> lease);

    const std::shared_ptr<AudioDeviceWork> &deviceWork() const { return m_work; }
    const std::shared_ptr<AudioSessionLease> &runningSession() const { return runningLease; }
    WasapiAudio *runningEngine() const { return m_runningEngine; }
    bool isStartOutstanding() const { return startRequestActive; }
    const AudioDeviceRequest &outstandingStart() const { return startRequest; }
    const AudioOwnershipStamp &currentStopStamp() const { return stopStamp; }
    // Plug-in control work of a stopped session may still run (the Runtime's receipts); none when unset.
    std::function<bool()> retirementPending;
    // The fault tick, run when a start leaves without a submission (after the halt).
    std::function<void()> onStartAbandoned;

    // Runtime state the operations keep (names as the Runtime's).
    std::map<QString, std::unique_ptr<ApplicationSource>> applicationSources;
    std::array<std::uint8_t, kVirtualOutputSlots> liveEndpointSlots{};
    // fnv1a64 of the mix each virtual slot carries in the running session (0: unassigned).
    std::array<std::uint64_t, kVirtualOutputSlots> liveSlotMixKeys{};
    bool liveEndpointActive = false;
    bool audioRunning = false;
    bool audioStarted = false;
    std::uint64_t effectGeneration = 0;
    std::uint64_t audioSessionGeneration = 0;
    // The engine's report as the control side reads it (its view: outputs, inputs and a few
    // top-level members), its whole text, and the text of each of its "inputs".
    QJsonObject engineStatus;
    QByteArray engineStatusText;
    std::vector<QByteArray> engineInputTexts;
    QJsonObject analyzerStatus;
    bool emergencyEngaged = false;
    LifecycleFacts lifecycleFacts;
    // Takes the running engine's report of now.
    void noteEngineReport(const WasapiAudio &engine);
    // Reads the facts fresh at every gate test (the Runtime's neighbours); lifecycleFacts when unset.
    std::function<LifecycleFacts()> lifecycleFactsSource;
    DeviceSwitchStatus switchStatus;
    QString lastInitialBindingError;
    // Stops that went on before every output had rendered a step under the mute: a render thread
    // kept off its processor past the stop's bound may still release what it decided before.
    std::uint64_t stopsPastLateRenderStep = 0;

private:
    // The device tick's fault handling takes finished starts over and commits them.
    friend class AudioFaultHandler;

    // Stop steps (audio_stop.cpp).
    void takeStopStamp();
    void parkApplicationSources(AudioSessionLease &lease);
    void stopEffectPlayback();
    void resetAfterStop();
    bool retirementTimedOut();

    // Start steps (audio_start.cpp).
    bool claimOutputs(const StartupRoutingPlan &plan, const QString &monitorMixId, const session::GraphSpec &graph,
                      OutputClaimSet &claimed, QString &error) const;
    bool ensureDeviceWork(QString &error);
    bool submitStart(AudioDeviceRequest &request, QString &error);

    // Emergency steps (user_emergency.cpp).
    QJsonObject emergencyReply(bool ok, const QString &error, std::optional<bool> pending = std::nullopt) const;
    bool submitSafety(bool engage);
    QJsonObject refuseUnsubmittedSafety();
    void latchCurrentWord();
    void latchWithControlStamp();
    void forgetAcknowledgement();
    void commitResume();

    Host m_host;
    std::shared_ptr<SessionPreparation> m_preparation;
    std::shared_ptr<AudioDeviceWork> m_work;

    AudioDeviceRequest startRequest;
    bool startRequestActive = false;
    std::shared_ptr<std::atomic<bool>> startCancelFlag;
    std::shared_ptr<AudioStopContext> startStopContext;
    qint64 preparationStartedAt = 0;
    std::shared_ptr<AudioSessionLease> pendingLease;
    std::shared_ptr<AudioSessionLease> runningLease;
    WasapiAudio *m_runningEngine = nullptr;
    AudioOwnershipStamp stopStamp;
    qint64 stopStartedAt = 0;
    AudioOwnershipStamp controlStamp;
    qint64 controlStampAt = 0;
    WasapiAudio::ConfirmationTicket safetyAck;
    bool safetyAcked = false;
    bool safetyResend = false;
    WasapiAudio::ConfirmationTicket adoptAck;
    bool startConfirmed = false;
    qint64 confirmationStartedAt = 0;
    // Sources that found no retirement slot: freed only once the stopped session has retired.
    std::vector<std::unique_ptr<ApplicationSource>> deferredSources;

    // What audioDeviceWorkStatus shows, the start's preparation among it.
    struct WorkStatusReadings {
        AudioDeviceWork::Status work;
        bool preparing = false;
        double budgetMs = 0.0;
        QJsonValue requestId;

        bool operator==(const WorkStatusReadings &other) const;
    };
    static QJsonObject workStatusSection(const WorkStatusReadings &readings);
    mutable KeptSection<WorkStatusReadings> m_workStatus{&workStatusSection};
};

} // namespace zolv::engine

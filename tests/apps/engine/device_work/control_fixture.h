/*
 * Lets a test drive the audio device control step by step, with settings kept in a temporary
 * directory. start() submits a routing plan, waitForPrepared() polls for the finished job, and
 * finishStop() repeats the retirement step until the stop stamp is released. The destructor drops
 * the control before it waits for pending device work, while the members that work may use still
 * exist.
 */
#pragma once

// An AudioDeviceControl over a fresh ownership word, isolated settings that can fail chosen syncs,
// an inventory, and a virtual interrupt clock that tests advance.

#include "apps/engine/device_work/audio_device_control.h"
#include "apps/engine/device_work/audio_device_work.h"
#include "apps/engine/device_work/inventory_start_services.h"
#include "session_tone.h"
#include "apps/engine/seams/settings_store.h"
#include "fixtures/isolated_settings.h"
#include "core/session/document/default_session_document.h"
#include "platform/host/timing/virtual_clock.h"

#include <QDeadlineTimer>
#include <QTest>

#include <QJsonArray>
#include <QSet>
#include <QTemporaryDir>

namespace fixture {

using namespace zolv::engine;

// Settings whose listed syncs (1 = the first) report an access error. The syncs are counted where
// they run, on the store's writer thread; read and set the counts while no write is in flight.
class FlakySettings final : public SettingsStore
{
public:
    // The writer thread calls judgeSync(), which uses the members below. They are destroyed before
    // the base destructor runs, so the wait has to happen here.
    ~FlakySettings() override { waitForWriter(); }

    // Answers for the latest counted sync: with failingSyncs {2} it reports AccessError after the
    // second sync and the store's own status again after the third.
    QSettings::Status status() const override
    {
        return failingSyncs.contains(syncs) ? QSettings::AccessError : SettingsStore::status();
    }
    QSet<int> failingSyncs;
    int syncs = 0;

protected:
    QSettings::Status judgeSync(QSettings::Status fileStatus) override
    {
        // Counted before the lookup, so the first sync is checked as 1, not 0.
        ++syncs;
        return failingSyncs.contains(syncs) ? QSettings::AccessError : fileStatus;
    }
};

// The endpointId is the encoded form that inventoryId() returns, not the plain endpoint name.
inline QJsonObject outputBinding(const QString &id, const QString &endpointId, const QString &mixId, int left = 0,
                                 int right = 1)
{
    return QJsonObject{{QStringLiteral("id"), id},       {QStringLiteral("endpointId"), endpointId},
                       {QStringLiteral("mixId"), mixId}, {QStringLiteral("left"), left},
                       {QStringLiteral("right"), right}};
}

struct ControlFixture {
    explicit ControlFixture(std::shared_ptr<SessionPreparation> preparation)
    {
        // Has to come before the settings are constructed, so that they open inside the temporary
        // directory.
        isolateSettingsIn(directory.path());
        settings = std::make_unique<FlakySettings>();
        mix.emergency = false;
        mix.micMuted = false;
        // The ids are Base64 of the endpoint names, so "mic" is listed as "bWlj"; plans must use
        // the same form to match.
        inventory = QJsonObject{
            {QStringLiteral("inputs"),
             QJsonArray{QJsonObject{{QStringLiteral("id"), inventoryId("mic")}, {QStringLiteral("channels"), 2}}}},
            {QStringLiteral("outputs"),
             QJsonArray{QJsonObject{{QStringLiteral("id"), inventoryId("headphones")}, {QStringLiteral("channels"), 2}},
                        QJsonObject{{QStringLiteral("id"), inventoryId("speakers")}, {QStringLiteral("channels"), 8},
                                    {QStringLiteral("recordingEndpointNativeId"), QStringLiteral("loop")}}}}};
        // This state is static and outlives a fixture, so an earlier test in the same process
        // would otherwise affect this one.
        AudioDeviceWork::resetStartedOnceForTesting();
        control = std::make_unique<AudioDeviceControl>(
            AudioDeviceControl::Host{claim, *settings, mix, errorText, clock, services}, std::move(preparation));
        context.sessionDocument = zolv::session::defaultSessionDocument();
        context.ownerGeneration = 1;
        context.controlClientConnected = true;
    }
    ~ControlFixture()
    {
        control.reset();
        AudioDeviceWork::waitForPendingWork(kSessionStepPatienceMs);
    }

    // Leaves the inputs unset; a caller that needs a microphone fills them in on the result.
    StartupRoutingPlan plan(const QJsonArray &outputs, const QJsonObject &preview = {}) const
    {
        StartupRoutingPlan result;
        result.outputs = outputs;
        result.preview = preview;
        return result;
    }
    StartupRoutingPlan headphonePlan() const
    {
        return plan(QJsonArray{outputBinding(QStringLiteral("binding-monitor"), inventoryId("headphones"),
                                             QStringLiteral("mix-monitor"))});
    }
    // True means only that the start was accepted; the outcome of the preparation comes from
    // waitForPrepared().
    bool start(const StartupRoutingPlan &routing, QString &error,
               std::optional<std::uint32_t> expectedEpoch = std::nullopt)
    {
        return control->beginAudioDeviceStart(routing, QStringLiteral("shared"), context, error, expectedEpoch);
    }
    // Runs device ticks' retirement phase until the stop has finished.
    bool finishStop(int patienceMs = kSessionStepPatienceMs)
    {
        QDeadlineTimer deadline(patienceMs);
        while (control->currentStopStamp().isHeld() && !deadline.hasExpired()) {
            control->awaitAudioRetirement();
            QTest::qWait(5);
        }
        // Reads the stamp again, so a stop that finishes just as the deadline expires still
        // counts; with no stop held the result is true at once.
        return !control->currentStopStamp().isHeld();
    }
    // Null after the patience runs out. A returned job may still have failed, so check its ok flag
    // before using the lease.
    std::unique_ptr<PreparationJob> waitForPrepared(int patienceMs = kSessionStepPatienceMs)
    {
        return waitForPreparedStart(*control, patienceMs);
    }

    QTemporaryDir directory;
    std::unique_ptr<FlakySettings> settings;
    zolv::session::MixSettings mix;
    QString errorText;
    zolv::platform::host::VirtualClock clock{1000000000};
    QJsonObject inventory;
    // Keeps the address of inventory, which therefore has to be declared before it.
    InventoryStartServices services{&inventory};
    AudioOwnershipClaim claim;
    AudioDeviceControl::StartContext context;
    std::unique_ptr<AudioDeviceControl> control;
};

} // namespace fixture

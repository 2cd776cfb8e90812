/*
 * Checks the simulated routing endpoints on top of a simulated audio world that runs on a virtual
 * clock. Each test builds its own Machine, so a default, fault or mute left by one test or data
 * row does not reach the next. Faults are armed on the world or on the endpoints first, then the
 * call under test is made and its effect is read back. Volume notifications arrive on another
 * thread, so the tests flush them before looking at what the listener recorded. The loopback test
 * works on the world's own clients instead: it writes tones, advances the clock by one step and
 * drains what was captured.
 */
#include "fixtures/goertzel.h"
#include "fixtures/recording_volume_listener.h"
#include "platform/host/audio/interfaces/audio_loopback.h"
#include "platform/host/audio/sim_routing/sim_route_endpoints.h"
#include "platform/host/timing/virtual_services.h"

#include <QTest>

#include <cmath>
#include <cstring>
#include <numbers>
#include <thread>

namespace test_sim_route_endpoints {

using namespace zolv::platform::host;
using namespace std::chrono_literals;
using zolv::testing::RecordingVolumeListener;

namespace {

// These have the shape of Windows endpoint ids, where the third digit tells render (0) from
// capture (1). The tests still set the flow on the SimEndpoint itself; Machine does so for the
// microphone.
const std::u16string kSpeakers = u"{0.0.0.00000000}.{speakers}";
const std::u16string kHeadphones = u"{0.0.0.00000000}.{headphones}";
const std::u16string kMicrophone = u"{0.0.1.00000000}.{microphone}";

// Leaves flow and levels at the SimEndpoint defaults. The tests below rely on them: the flow reads
// back as Render, and the volume starts unmuted at 1.0 with two channels at 1.0.
SimEndpoint renderEndpoint(const std::u16string &id, std::uint32_t state = kEndpointActive)
{
    SimEndpoint endpoint;
    endpoint.id = id;
    endpoint.state = state;
    return endpoint;
}

// A machine with two render endpoints and a microphone, defaults on the speakers.
struct Machine {
    // The defaults are put in place with changeDefault, an outside change, and not with
    // setRenderDefault. That keeps defaultSets at 0 here, so renderDefaults can expect exactly 1
    // after its own set.
    Machine()
    {
        world.addEndpoint(renderEndpoint(kSpeakers));
        world.addEndpoint(renderEndpoint(kHeadphones));
        SimEndpoint microphone;
        microphone.id = kMicrophone;
        microphone.flow = SimFlow::Capture;
        world.addEndpoint(microphone);
        // Roles 0, 1 and 2 are console, multimedia and communications; 3 is the first value that
        // is refused.
        for (std::uint32_t role = 0; role < 3; ++role)
            endpoints.changeDefault(role, kSpeakers);
    }

    // Turns a failed read into a visible word, so that a comparison shows it as such. Each call is
    // one real readback and so uses up a fault armed for the next read.
    std::u16string defaultOf(std::uint32_t role)
    {
        std::u16string id;
        return succeeded(endpoints.renderDefault(role, id)) ? id : u"(none)";
    }

    // The order of these members matters: the world is built on the services and the endpoints on
    // the world, and they are destroyed in the reverse order.
    VirtualServices services;
    SimAudioWorld world{services};
    SimRouteEndpoints endpoints{world};
};

} // namespace

class TestSimRouteEndpoints : public QObject
{
    Q_OBJECT

private slots:
    void renderDefaults_data();
    void renderDefaults();
    void endpointStates();
    void muteNotificationsCarryContextAndLevels();
    void muteFlipsBetweenTwoReads();
    void loopbackHearsTheEndpointsRenderClientsBeforeMute_data();
    void loopbackHearsTheEndpointsRenderClientsBeforeMute();
};

void TestSimRouteEndpoints::renderDefaults_data()
{
    QTest::addColumn<QString>("fault"); // "", "set fails", "shows another", "linked", "unknown", "capture", "role 3"
    QTest::addColumn<quint32>("role");
    QTest::addColumn<HRESULT>("setResult");
    // Two reads are kept apart because a fault for a single read shows in the first and is gone in
    // the second.
    QTest::addColumn<QString>("firstRead");   // of the role set
    QTest::addColumn<QString>("secondRead");  // of the role set, once more
    QTest::addColumn<QString>("otherRole");   // the multimedia default (console when role 1 is set)

    const QString speakers = QString::fromStdU16String(kSpeakers);
    const QString headphones = QString::fromStdU16String(kHeadphones);
    QTest::newRow("set moves the role alone") << "" << 0u << S_OK << headphones << headphones << speakers;
    QTest::newRow("linked roles move along") << "linked" << 0u << S_OK << headphones << headphones << headphones;
    // With roles 0 and 1 linked, a set of role 1 must also move role 0, which is the one read as
    // the other role in this row.
    QTest::newRow("linked, set through the other role") << "linked" << 1u << S_OK << headphones << headphones << headphones;
    QTest::newRow("a failed set changes nothing") << "set fails" << 0u << E_ACCESSDENIED << speakers << speakers << speakers;
    // The set itself succeeds and moves the default. Only the first read still answers the
    // speakers, so a caller that trusted S_OK alone, or one read alone, would be misled.
    QTest::newRow("readback shows another endpoint once") << "shows another" << 0u << S_OK << speakers << headphones << speakers;
    QTest::newRow("unknown endpoint") << "unknown" << 0u << E_ELEMENT_NOT_FOUND << speakers << speakers << speakers;
    QTest::newRow("capture endpoint") << "capture" << 0u << E_INVALIDARG << speakers << speakers << speakers;
    QTest::newRow("communications role") << "" << 2u << S_OK << headphones << headphones << speakers;
}

// A set moves the role (and its linked roles) to the endpoint; the faults a readback must catch.
void TestSimRouteEndpoints::renderDefaults()
{
    QFETCH(QString, fault);
    QFETCH(quint32, role);
    QFETCH(HRESULT, setResult);
    QFETCH(QString, firstRead);
    QFETCH(QString, secondRead);
    QFETCH(QString, otherRole);
    Machine machine;
    std::u16string target = kHeadphones;
    // Faults are armed before the set. The injected failure is tied to the headphones, the target
    // of the set, and lasts for one call.
    if (fault == u"set fails")
        machine.world.failNext(SimCall::SetRenderDefault, E_ACCESSDENIED, 1, kHeadphones);
    else if (fault == u"shows another")
        machine.endpoints.showOnNextRead(role, kSpeakers);
    else if (fault == u"linked")
        machine.endpoints.linkRoles({0, 1});
    else if (fault == u"unknown")
        target = u"{missing}";
    else if (fault == u"capture")
        target = kMicrophone;

    // A refused set must leave the role where it was, so the three rows with an error expect the
    // speakers in each of the reads that follow.
    QCOMPARE(machine.endpoints.setRenderDefault(role, target), setResult);
    QCOMPARE(QString::fromStdU16String(machine.defaultOf(role)), firstRead);
    QCOMPARE(QString::fromStdU16String(machine.defaultOf(role)), secondRead);
    // Reads role 0 if role 1 was set and role 1 otherwise. For the communications row that is role
    // 1, which must stay on the speakers.
    QCOMPARE(QString::fromStdU16String(machine.defaultOf(role == 1 ? 0 : 1)), otherRole);
    // Refused sets count too: the rows with a failed set, an unknown id and a capture id also
    // expect 1.
    QCOMPARE(machine.endpoints.defaultSets(role), 1);
}

// States by value and flows; roles beyond communications, a role without a default and a failing
// read are refused.
void TestSimRouteEndpoints::endpointStates()
{
    Machine machine;
    for (const std::uint32_t state : {kEndpointDisabled, kEndpointNotPresent, kEndpointUnplugged}) {
        const std::u16string id = u"{state " + QString::number(state).toStdU16String() + u"}";
        machine.world.addEndpoint(renderEndpoint(id, state));
        // Both outputs start at values other than the expected ones, so the checks pass only if
        // the call has written them.
        std::uint32_t read = 0;
        EndpointFlow flow = EndpointFlow::Capture;
        QCOMPARE(machine.endpoints.endpointState(id, read, flow), S_OK);
        QCOMPARE(read, state);
        QCOMPARE(flow, EndpointFlow::Render);
    }
    std::uint32_t state = 0;
    EndpointFlow flow = EndpointFlow::Render;
    QCOMPARE(machine.endpoints.endpointState(kMicrophone, state, flow), S_OK);
    QCOMPARE(state, kEndpointActive);
    QCOMPARE(flow, EndpointFlow::Capture);
    QCOMPARE(machine.endpoints.endpointState(u"{missing}", state, flow), E_ELEMENT_NOT_FOUND);

    std::u16string id;
    QCOMPARE(machine.endpoints.renderDefault(3, id), E_INVALIDARG);
    QCOMPARE(machine.endpoints.setRenderDefault(3, kSpeakers), E_INVALIDARG);
    // Only role 2 loses its default. Role 0 keeps one, so the S_OK at the end shows that the
    // injected failure was used up by a single read.
    machine.endpoints.changeDefault(2, {});
    QCOMPARE(machine.endpoints.renderDefault(2, id), E_ELEMENT_NOT_FOUND);
    machine.world.failNext(SimCall::RenderDefault, AUDCLNT_E_SERVICE_NOT_RUNNING);
    QCOMPARE(machine.endpoints.renderDefault(0, id), AUDCLNT_E_SERVICE_NOT_RUNNING);
    QCOMPARE(machine.endpoints.renderDefault(0, id), S_OK);
}

// A set that changes the mute is notified with the setter's context and the endpoint's levels, on
// the endpoints' own thread; an unchanged set answers S_FALSE and is not notified; outside sets
// come without context, levels beyond what can be compared included, an exact repeat too; after
// unwatch nothing more arrives.
void TestSimRouteEndpoints::muteNotificationsCarryContextAndLevels()
{
    Machine machine;
    auto listener = std::make_shared<RecordingVolumeListener>();
    // The second successful watch overwrites the handle of the first. The unwatch below therefore
    // removes the second, and the first stays in place until it is removed by its number, 1, near
    // the end.
    std::uint64_t handle = 0;
    QCOMPARE(machine.endpoints.watchVolume(kSpeakers, listener, handle), S_OK);
    QCOMPARE(machine.endpoints.watchVolume(kMicrophone, listener, handle), E_INVALIDARG);
    QCOMPARE(machine.endpoints.watchVolume(kSpeakers, listener, handle), S_OK);
    machine.endpoints.unwatchVolume(handle); // the second watch of the same endpoint goes again
    // The context is how a listener tells its own mute changes from those of others, so it has to
    // come back unchanged in the notification.
    const QUuid guardian = QUuid::createUuid();

    QCOMPARE(machine.endpoints.setMute(kSpeakers, true, guardian), S_OK);
    QCOMPARE(machine.endpoints.setMute(kSpeakers, true, guardian), S_FALSE);
    QCOMPARE(machine.endpoints.setMute(kHeadphones, true, guardian), S_OK); // not watched
    const VolumeSnapshot stereo{true, 0.5f, {0.5f, 0.25f}};
    machine.world.setEndpointLevels(kSpeakers, stereo);
    machine.world.setEndpointLevels(kSpeakers, stereo);
    // This also clears the mute, which is why the read below expects false. That read starts from
    // true, so the value must have been written.
    const VolumeSnapshot wide{false, 1.0f, std::vector<float>(65, 1.0f)};
    machine.world.setEndpointLevels(kSpeakers, wide);
    // The notifications are delivered on another thread. Without the flush, the listener could be
    // read before the last of them has arrived.
    machine.endpoints.flushNotifications();
    bool muted = true;
    QCOMPARE(machine.endpoints.mute(kSpeakers, muted), S_OK);
    QVERIFY(!muted);
    VolumeSnapshot read;
    QCOMPARE(machine.endpoints.volume(kSpeakers, read), S_OK);
    QCOMPARE(read, wide);
    QCOMPARE(machine.endpoints.volume(kMicrophone, read), E_INVALIDARG);

    const std::vector<VolumeNotification> heard = listener->taken();
    // One mute change, two equal stereo levels and the wide levels make four. The repeated mute
    // and the mute of the headphones add nothing, and neither does the watch that was removed.
    QCOMPARE(heard.size(), std::size_t(4));
    QCOMPARE(heard[0].context, guardian);
    QCOMPARE(heard[0].volume, (VolumeSnapshot{true, 1.0f, {1.0f, 1.0f}}));
    for (int i = 1; i < 4; ++i)
        QVERIFY(heard[std::size_t(i)].context.isNull());
    QCOMPARE(heard[1].volume, stereo);
    QCOMPARE(heard[2].volume, stereo);
    QCOMPARE(heard[3].volume, wide);
    for (const std::thread::id thread : listener->threads())
        QVERIFY(thread != std::this_thread::get_id());

    // The wide levels left the speakers unmuted, so the next mute is a real change and answers
    // S_OK. Were it a repeat, the silence that follows would prove nothing about the unwatch.
    machine.endpoints.unwatchVolume(1);
    QCOMPARE(machine.endpoints.setMute(kSpeakers, true, guardian), S_OK);
    machine.endpoints.flushNotifications();
    // The listener keeps what it has already handed out, so a size that is still 4 means that no
    // fifth notification came.
    QCOMPARE(listener->taken().size(), std::size_t(4));
}

// A flip armed on the endpoint changes the mute between a mute read and the next level read, as an
// outside change that is notified.
void TestSimRouteEndpoints::muteFlipsBetweenTwoReads()
{
    Machine machine;
    auto listener = std::make_shared<RecordingVolumeListener>();
    std::uint64_t handle = 0;
    QCOMPARE(machine.endpoints.watchVolume(kSpeakers, listener, handle), S_OK);
    // The mute read still answers the old value, false, and the flip to true comes after it. The
    // level read that follows then reports muted, so the two answers belong to different moments.
    machine.world.flipMuteAfterNextRead(kSpeakers);
    bool muted = true;
    QCOMPARE(machine.endpoints.mute(kSpeakers, muted), S_OK);
    VolumeSnapshot snapshot;
    QCOMPARE(machine.endpoints.volume(kSpeakers, snapshot), S_OK);
    QVERIFY(!muted);
    QVERIFY(snapshot.muted);
    QCOMPARE(machine.endpoints.volume(kSpeakers, snapshot), S_OK);
    QVERIFY(snapshot.muted); // one flip only
    machine.endpoints.flushNotifications();
    const std::vector<VolumeNotification> heard = listener->taken();
    // The flip is the only change in this test; the reads themselves are not notified.
    QCOMPARE(heard.size(), std::size_t(1));
    QVERIFY(heard[0].volume.muted);
    QVERIFY(heard[0].context.isNull());
}

void TestSimRouteEndpoints::loopbackHearsTheEndpointsRenderClientsBeforeMute_data()
{
    QTest::addColumn<float>("gain");
    QTest::addColumn<quint32>("deafMs");
    QTest::newRow("as played") << 1.0f << 0u;
    // Expected amplitudes here are 0.01 and 0.04, ten times what is played, and the first 250 ms,
    // or 12,000 frames, stay silent.
    QTest::newRow("ten times as loud, late") << 10.0f << 250u;
}

// A loopback stream on a muted render endpoint hears the sum of what the world's render clients
// play there, at their own levels (or as the endpoint's loopback faults change it); a loopback of
// another endpoint hears none of it; a capture endpoint cannot be looped back.
void TestSimRouteEndpoints::loopbackHearsTheEndpointsRenderClientsBeforeMute()
{
    QFETCH(float, gain);
    QFETCH(quint32, deafMs);
    Machine machine;
    // Adding an endpoint under an id the world already has gives the speakers these loopback
    // settings. The mute is set afterwards, on the endpoint as it then stands.
    SimEndpoint speakers = renderEndpoint(kSpeakers);
    speakers.loopbackGain = gain;
    speakers.loopbackDeafMs = deafMs;
    machine.world.addEndpoint(speakers);
    QCOMPARE(machine.world.setEndpointMute(kSpeakers, true, {}), S_OK);
    // The frame count runs on across buffers. It sets the phase of the tone, so one buffer joins
    // the next without a jump that would spread energy to other frequencies.
    struct Player {
        std::unique_ptr<AudioClient> client;
        std::unique_ptr<RenderClient> render;
        std::uint32_t bufferFrames = 0;
        double frequency = 0.0;
        float amplitude = 0.0f;
        std::uint64_t frame = 0;
    };
    struct Listener {
        std::unique_ptr<AudioClient> client;
        std::unique_ptr<CaptureClient> capture;
        std::vector<float> heard;
    };
    // A failure before initialize is folded into E_FAIL, so any other error comes from initialize
    // itself. The microphone can be activated and has a mix format; it is the loopback flag that
    // is refused. The duration is in units of 100 ns: 400000 is 40 ms, well above the 10 ms steps
    // below.
    const auto open = [&](const std::u16string &id, std::uint32_t flags, std::unique_ptr<AudioClient> &client) {
        WaveFormatPtr format;
        if (failed(machine.world.activate(id, client)) || failed(client->mixFormat(format)))
            return E_FAIL;
        return client->initialize(ShareMode::Shared, flags, 400000, 0, format.get());
    };
    std::vector<Player> players(2);
    players[0].frequency = 800.0;
    players[0].amplitude = 0.001f;
    players[1].frequency = 1600.0;
    players[1].amplitude = 0.004f;
    Listener same;
    Listener other;
    QCOMPARE(open(kSpeakers, AUDCLNT_STREAMFLAGS_LOOPBACK, same.client), S_OK);
    QCOMPARE(open(kHeadphones, AUDCLNT_STREAMFLAGS_LOOPBACK, other.client), S_OK);
    std::unique_ptr<AudioClient> microphone;
    QCOMPARE(open(kMicrophone, AUDCLNT_STREAMFLAGS_LOOPBACK, microphone), AUDCLNT_E_WRONG_ENDPOINT_TYPE);
    std::unique_ptr<RenderClient> notARenderer;
    QCOMPARE(same.client->renderClient(notARenderer), E_NOINTERFACE);
    // The loopbacks start before the players, so the position of the first sound can be counted
    // from the start of the capture.
    for (Listener *listener : {&same, &other}) {
        QCOMPARE(listener->client->captureClient(listener->capture), S_OK);
        QCOMPARE(listener->client->start(), S_OK);
    }
    for (Player &player : players) {
        QCOMPARE(open(kSpeakers, 0, player.client), S_OK);
        QCOMPARE(player.client->bufferSize(player.bufferFrames), S_OK);
        QCOMPARE(player.client->renderClient(player.render), S_OK);
        QCOMPARE(player.client->start(), S_OK);
    }
    // 150 steps of 10 ms make 1.5 s, or 72,000 frames at 48 kHz.
    for (int pass = 0; pass < 150; ++pass) {
        for (Player &player : players) {
            std::uint32_t padding = 0;
            QCOMPARE(player.client->currentPadding(padding), S_OK);
            // Fills all the free room: the whole buffer in the first pass, then what the device
            // has played since.
            const std::uint32_t frames = player.bufferFrames - padding;
            std::uint8_t *data = nullptr;
            QCOMPARE(player.render->getBuffer(frames, data), S_OK);
            for (std::uint32_t i = 0; i < frames; ++i, ++player.frame) {
                const float sample = player.amplitude
                    * float(std::sin(2.0 * std::numbers::pi * player.frequency * double(player.frame) / 48000.0));
                // A frame is 8 bytes, two 32-bit floats, and both channels get the same sample.
                std::memcpy(data + 8 * i, &sample, 4);
                std::memcpy(data + 8 * i + 4, &sample, 4);
            }
            QCOMPARE(player.render->releaseBuffer(frames, 0), S_OK);
        }
        QVERIFY(machine.services.advance(10ms));
        for (Listener *listener : {&same, &other}) {
            std::uint32_t frames = 0;
            // One step may leave more than one packet, so the loop reads until the next size is 0.
            // The samples are copied before releaseBuffer, after which the pointer is no longer
            // valid.
            while (succeeded(listener->capture->nextPacketSize(frames)) && frames > 0) {
                std::uint8_t *data = nullptr;
                std::uint32_t flags = 0;
                std::uint64_t position = 0;
                std::uint64_t qpc = 0;
                QCOMPARE(listener->capture->getBuffer(data, frames, flags, position, qpc), S_OK);
                const auto *samples = reinterpret_cast<const float *>(data);
                listener->heard.insert(listener->heard.end(), samples, samples + 2 * frames);
                QCOMPARE(listener->capture->releaseBuffer(frames), S_OK);
            }
        }
    }
    // The last 0.9 s (whole cycles of both tones), past the first 0.6 s.
    QVERIFY(same.heard.size() >= 2 * 48000);
    // 43,200 frames hold 720 cycles of 800 Hz and 1440 of 1600 Hz, so neither tone leaks into the
    // measurement of the other. The size check above makes sure there are that many frames to step
    // back over.
    const std::vector<float> steady(same.heard.end() - 2 * 43200, same.heard.end());
    // Turns decibels back into a linear amplitude: -60 dBFS gives 10^(-60/20) = 0.001.
    const auto amplitudeAt = [](const std::vector<float> &samples, double hz) {
        return std::pow(10.0, zolv::testing::goertzelDbfs(samples, hz) / 20.0);
    };
    QVERIFY2(std::abs(amplitudeAt(steady, 800.0) / (gain * 0.001) - 1.0) < 0.01,
             qPrintable(QString::number(amplitudeAt(steady, 800.0))));
    QVERIFY2(std::abs(amplitudeAt(steady, 1600.0) / (gain * 0.004) - 1.0) < 0.01,
             qPrintable(QString::number(amplitudeAt(steady, 1600.0))));
    // Heard from the loopback's start on: nothing while it is deaf, the players right after.
    const auto firstHeard = std::find_if(same.heard.begin(), same.heard.end(), [](float sample) { return sample != 0.0f; });
    // Samples are interleaved, two to a frame. If nothing was heard, the search ends at the end of
    // the vector and the frame number is too large for the check below.
    const auto firstFrame = std::size_t(firstHeard - same.heard.begin()) / 2;
    // 48 frames pass in a millisecond, so 250 ms of deafness allow frames 12,000 to 12,959. The
    // slack of two 480-frame periods covers the start of the players, whose first sample is zero
    // anyway.
    QVERIFY2(firstFrame >= deafMs * 48 && firstFrame < deafMs * 48 + 2 * 480, qPrintable(QString::number(firstFrame)));
    QVERIFY(other.heard.size() >= 2 * 48000);
    // This would also hold for an empty vector, which is why the length is checked first.
    QVERIFY(std::all_of(other.heard.begin(), other.heard.end(), [](float sample) { return sample == 0.0f; }));
    bool muted = false;
    // The mute was on throughout, so what was heard was taken ahead of it.
    QCOMPARE(machine.world.endpointMute(kSpeakers, muted), S_OK);
    QVERIFY(muted);
}

} // namespace test_sim_route_endpoints

QTEST_GUILESS_MAIN(test_sim_route_endpoints::TestSimRouteEndpoints)
#include "test_sim_route_endpoints.moc"

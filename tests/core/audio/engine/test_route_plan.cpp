/*
 * Asks whether a source reaches a mix, or a given effect stage, in a small session graph. Each
 * table row names one edit to a common base graph, a source, a mix and a stage, and the test
 * builds the edited graph afresh before putting the question. Stage 0 asks about the mix itself.
 * Rows with another stage show that the answer then follows the route to that effect, not the mix
 * passed in.
 */
#include "core/audio/engine/paths/route_plan.h"
#include "core/session/graph/graph_spec.h"

#include <QTest>

namespace test_route_plan {

using namespace zolv;
using zolv::engine::routePlanReaches;

namespace {

// Sources 1 and 2; channel 10 lists source 1 and carries effect 100, channel 20 lists source 2;
// sends 10 -> mix 30 (effect 300) and 20 -> mix 40; mix 40 carries effect 400.
session::GraphSpec baseSpec()
{
    // Flags and gains keep their defaults. The rows without an edit rely on these defaults being
    // audible, so a default of muted or zero gain would break them.
    session::GraphSpec spec;
    spec.sources = {{1, true}, {2, false}};
    session::GraphChannel voice;
    voice.id = 10;
    voice.sourceIds = {1};
    // The stage key in the table is matched against idHash, so each effect needs a key of its own
    // and none may be 0.
    voice.effects.resize(1);
    voice.effects[0].idHash = 100;
    session::GraphChannel music;
    music.id = 20;
    music.sourceIds = {2};
    // The order matters here and for sends and mixes below: edited() picks its target by index,
    // with the voice path and the monitor first.
    spec.channels = {voice, music};
    session::GraphSend voiceSend;
    voiceSend.id = 50;
    voiceSend.channelId = 10;
    voiceSend.mixId = 30;
    voiceSend.effects.resize(1);
    voiceSend.effects[0].idHash = 300;
    session::GraphSend musicSend;
    musicSend.id = 60;
    musicSend.channelId = 20;
    musicSend.mixId = 40;
    spec.sends = {voiceSend, musicSend};
    session::GraphMix monitor;
    monitor.id = 30;
    session::GraphMix stream;
    stream.id = 40;
    stream.effects.resize(1);
    stream.effects[0].idHash = 400;
    spec.mixes = {monitor, stream};
    return spec;
}

// Each value stands for a single change to the base graph, so a row that turns false points at one
// cause.
enum Edit { None, MuteVoiceChannel, SilenceVoiceChannel, DisableVoiceSend, ZeroVoiceSend, MuteMonitor, SilenceMonitor,
            MuteStream, SecondMonitorEntryMuted };

session::GraphSpec edited(Edit edit)
{
    session::GraphSpec spec = baseSpec();
    switch (edit) {
    case None: break;
    case MuteVoiceChannel: spec.channels[0].muted = true; break;
    case SilenceVoiceChannel: spec.channels[0].gain = 0.0f; break;
    case DisableVoiceSend: spec.sends[0].disabled = true; break;
    case ZeroVoiceSend: spec.sends[0].gain = 0.0f; break;
    case MuteMonitor: spec.mixes[0].muted = true; break;
    case SilenceMonitor: spec.mixes[0].gain = 0.0f; break;
    case MuteStream: spec.mixes[1].muted = true; break;
    // Appends a muted copy of mix 30, leaving two entries with one id. The first is still audible,
    // so the expected false holds only if the later entry wins.
    case SecondMonitorEntryMuted: {
        session::GraphMix again = spec.mixes[0];
        again.muted = true;
        spec.mixes.push_back(again);
        break;
    }
    }
    return spec;
}

} // namespace

class TestRoutePlan : public QObject
{
    Q_OBJECT

private slots:
    // QTest pairs the two slots by name: it calls reaches_data() first and then runs reaches()
    // once per row.
    void reaches_data();
    void reaches();
};

void TestRoutePlan::reaches_data()
{
    // The edit travels as an int, which QTest can store without registering the enum, and is cast
    // back when the row runs.
    QTest::addColumn<int>("edit");
    QTest::addColumn<quint64>("source");
    QTest::addColumn<quint64>("mix");
    QTest::addColumn<quint64>("stage");
    QTest::addColumn<bool>("expected");

    // Source 1 goes through channel 10 and send 50 to mix 30. Source 2 has no send to that mix, so
    // the next row expects false.
    QTest::newRow("voice to monitor") << int(None) << quint64(1) << quint64(30) << quint64(0) << true;
    QTest::newRow("music not to monitor") << int(None) << quint64(2) << quint64(30) << quint64(0) << false;
    QTest::newRow("music to stream") << int(None) << quint64(2) << quint64(40) << quint64(0) << true;
    // Source 0 means no source and an unlisted mix has no route; both give a plain false.
    QTest::newRow("zero source") << int(None) << quint64(0) << quint64(30) << quint64(0) << false;
    QTest::newRow("unknown mix") << int(None) << quint64(1) << quint64(99) << quint64(0) << false;
    // From here to the silent mix, the same working route is cut once at each stage: channel, send
    // and mix. A gain of zero blocks just like a mute.
    QTest::newRow("muted channel") << int(MuteVoiceChannel) << quint64(1) << quint64(30) << quint64(0) << false;
    QTest::newRow("silent channel") << int(SilenceVoiceChannel) << quint64(1) << quint64(30) << quint64(0) << false;
    QTest::newRow("disabled send") << int(DisableVoiceSend) << quint64(1) << quint64(30) << quint64(0) << false;
    QTest::newRow("zero send") << int(ZeroVoiceSend) << quint64(1) << quint64(30) << quint64(0) << false;
    QTest::newRow("muted mix") << int(MuteMonitor) << quint64(1) << quint64(30) << quint64(0) << false;
    QTest::newRow("silent mix") << int(SilenceMonitor) << quint64(1) << quint64(30) << quint64(0) << false;
    QTest::newRow("last mix entry decides") << int(SecondMonitorEntryMuted) << quint64(1) << quint64(30) << quint64(0)
                                            << false;
    // With a stage key the question is whether the source reaches that effect.
    QTest::newRow("channel effect, listed source") << int(None) << quint64(1) << quint64(40) << quint64(100) << true;
    QTest::newRow("channel effect, other source") << int(None) << quint64(2) << quint64(30) << quint64(100) << false;
    // A mute on the channel also cuts off the effect on that same channel, not only what follows
    // it.
    QTest::newRow("channel effect, muted channel") << int(MuteVoiceChannel) << quint64(1) << quint64(30)
                                                   << quint64(100) << false;
    // Effect 300 sits on the send from channel 10 to mix 30. The row passes mix 40 and still
    // expects true.
    QTest::newRow("send effect") << int(None) << quint64(1) << quint64(40) << quint64(300) << true;
    QTest::newRow("send effect, disabled send") << int(DisableVoiceSend) << quint64(1) << quint64(30) << quint64(300)
                                                << false;
    // The send effect lies before mix 30, but muting that mix still makes it unreachable: the
    // route has to be open beyond the effect as well.
    QTest::newRow("send effect, muted target mix") << int(MuteMonitor) << quint64(1) << quint64(30) << quint64(300)
                                                   << false;
    QTest::newRow("send effect, silent channel") << int(SilenceVoiceChannel) << quint64(1) << quint64(30)
                                                 << quint64(300) << false;
    // Effect 400 belongs to mix 40, which source 2 feeds through send 60. The mix argument 30,
    // which source 2 does not reach, has no influence.
    QTest::newRow("mix effect, routed source") << int(None) << quint64(2) << quint64(30) << quint64(400) << true;
    QTest::newRow("mix effect, unrouted source") << int(None) << quint64(1) << quint64(30) << quint64(400) << false;
    QTest::newRow("mix effect, muted mix") << int(MuteStream) << quint64(2) << quint64(30) << quint64(400) << false;
    // A key that no effect carries gives false even though source 1 does reach mix 30; there is no
    // fallback to the mix question.
    QTest::newRow("unknown stage") << int(None) << quint64(1) << quint64(30) << quint64(777) << false;
}

void TestRoutePlan::reaches()
{
    QFETCH(int, edit);
    QFETCH(quint64, source);
    QFETCH(quint64, mix);
    QFETCH(quint64, stage);
    QFETCH(bool, expected);
    // Every row gets its own graph from edited(), so no edit leaks into the next row.
    QCOMPARE(routePlanReaches(edited(Edit(edit)), source, mix, stage), expected);
}

} // namespace test_route_plan

QTEST_GUILESS_MAIN(test_route_plan::TestRoutePlan)
#include "test_route_plan.moc"

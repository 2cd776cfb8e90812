// Sound-effect slots wired into the default session's graph: the copies with their hashed ids and
// gains, the refusal messages in the order of the checks, the tails of the copied paths and the
// capacity of the graph at 48,000 Hz and 256 frames.

#include "apps/engine/session_graph/sound_effect_slot_graphs.h"

#include "core/session/common/string_hash.h"
#include "core/session/document/default_session_document.h"
#include "core/session/document/session_normalisation.h"
#include "core/session/effects/effect_record.h"
#include "fixtures/session_document_edits.h"

#include <QJsonArray>
#include <QTest>

#include <functional>

namespace test_sound_effect_slot_graphs {

using namespace zolv::engine;
using zolv::session::fnv1a64;
using fixture::editEntry;

namespace {

using fixture::DocumentEdit;

// Replaces the channel's whole effects list instead of appending to it, so the array passed in is
// the complete chain the copied path will carry.
void setChannelEffects(QJsonObject &document, const QString &channelId, const QJsonArray &effects)
{
    editEntry(document, "channels", channelId, [&](QJsonObject &channel) { channel.insert("effects", effects); });
}

// A voice stage with its reverb switched on. The parameters object is a value copied out of the
// record, so the changes take effect only through the insert that puts it back at the end.
QJsonObject voiceEffect(const QString &id, double reverbMix)
{
    QJsonObject record = zolv::session::makeEffectRecord(id, "voice");
    QJsonObject parameters = record.value("parameters").toObject();
    parameters.insert("enabled", true);
    parameters.insert("reverb", true);
    parameters.insert("reverbMix", reverbMix);
    // These two values give the tail that the reverb rows expect: 2.5 s counts as 5000 ms and the
    // pre-delay as 20 ms, on top of a base of 1000 ms. Changing either one changes the expected
    // 288960 frames.
    parameters.insert("reverbSeconds", 2.5);
    parameters.insert("preDelayMs", 20);
    record.insert("parameters", parameters);
    return record;
}

// One active slot with the given play options; the other slots keep their defaults and so stay
// inactive. Tests that need a second active slot set it on the returned value.
SoundEffectSlotRoutes slotsWith(std::size_t index, const QJsonObject &options)
{
    SoundEffectSlotRoutes slotRoutes;
    slotRoutes[index].active = true;
    slotRoutes[index].playOptions = options;
    return slotRoutes;
}

// The result points into the description's own send list, so it holds only while that description
// lives and its sends are not changed. An id without a send gives nullptr, which callers check
// before they dereference.
const zolv::session::GraphSend *findSend(const zolv::session::GraphSpec &description, std::uint64_t id)
{
    for (const auto &send : description.sends) {
        if (send.id == id)
            return &send;
    }
    return nullptr;
}

// Hashes a slot text that the test spells out itself. The expected ids therefore pin the text
// format and do not merely repeat what the production helper returns.
std::uint64_t slotText(const QString &text)
{
    return fnv1a64(text);
}

// Ids in the graph are hashes of the document's text ids. These two numbers also go in decimal
// into the texts from which the slot copies' ids are hashed.
const std::uint64_t kEffectsSource = fnv1a64(u"source-effects");
const std::uint64_t kEffectsChannel = fnv1a64(u"channel-effects");

} // namespace

// Each test function paired with a _data function runs once per row. Qt runs them all on one
// object, so the wiring object below is shared by all tests, while documents, slots and
// descriptions are built afresh in each run.
class TestSoundEffectSlotGraphs : public QObject
{
    Q_OBJECT

private:
    // The callback stands in for the playback side's check of the play options. It refuses
    // whenever the key "refuse" is present, whatever its value, and its text is expected back
    // unchanged as the error of the wiring.
    SoundEffectSlotGraphs m_graphs{[](const QJsonObject &options, QString &error) {
        if (options.contains("refuse")) {
            error = "refused by playback";
            return false;
        }
        return true;
    }};

private slots:
    // Each row gives the factor by which the gain of the copied monitor and live sends is scaled.
    // The values must have exactly the column's type, hence 0.0 and not 0 for the double columns.
    void slotCopiesOfTheEffectsPath_data()
    {
        QTest::addColumn<int>("slot");
        QTest::addColumn<QJsonObject>("options");
        QTest::addColumn<double>("monitorFactor");
        QTest::addColumn<double>("liveFactor");
        QTest::newRow("monitor and live, slot 0") << 0 << QJsonObject{{"monitor", 0.5}, {"live", 0.25}} << 0.5 << 0.25;
        // A gain that is not given counts as 0, not as 1. Both sends are copied all the same and
        // stay silent.
        QTest::newRow("no gains given, slot 7") << 7 << QJsonObject{} << 0.0 << 0.0;
        // Once a "mixes" object is present, the separate "monitor" value no longer counts: 0.75
        // applies and not 1.0. The live mix is not named there, so its factor is 0.
        QTest::newRow("mixes object names only the monitor, slot 3")
            << 3 << QJsonObject{{"monitor", 1.0}, {"mixes", QJsonObject{{"mix-monitor", 0.75}}}} << 0.75 << 0.0;
        // No effects send reaches mix-capture. Gain 0 asks nothing of it, so the slot is wired; a
        // gain of 0.5 to the same mix is one of the refusals below.
        QTest::newRow("mixes with a known mix at gain 0 needs no send")
            << 1 << QJsonObject{{"mixes", QJsonObject{{"mix-live", 0.5}, {"mix-capture", 0}}}} << 0.0 << 0.5;
    }

    void slotCopiesOfTheEffectsPath()
    {
        QFETCH(int, slot);
        QFETCH(QJsonObject, options);
        QFETCH(double, monitorFactor);
        QFETCH(double, liveFactor);
        const QJsonObject document = zolv::session::defaultSessionDocument();
        // The graph of the same document without slots, the baseline for the node counts below.
        zolv::session::GraphSpec plain;
        QString error;
        QVERIFY(zolv::session::checkSessionDocument(document, plain, error));

        SoundEffectSlotRoutes slotRoutes = slotsWith(std::size_t(slot), options);
        zolv::session::GraphSpec description;
        QVERIFY2(m_graphs.wire(document, slotRoutes, description, error), qPrintable(error));

        // For slot 7 the source's text is "runtime:effect:slot:7:source:" followed by the decimal
        // hash of "source-effects". The slot number in the prefix keeps the copies of different
        // slots apart.
        const QString prefix = QStringLiteral("runtime:effect:slot:%1:").arg(slot);
        const std::uint64_t source = slotText(prefix + QStringLiteral("source:%1").arg(kEffectsSource));
        const std::uint64_t channel = slotText(prefix + QStringLiteral("channel:%1").arg(kEffectsChannel));
        const std::uint64_t monitorSend = slotText(prefix + QStringLiteral("send:%1").arg(fnv1a64(u"send-effects-monitor")));
        const std::uint64_t liveSend = slotText(prefix + QStringLiteral("send:%1").arg(fnv1a64(u"send-effects-live")));

        // One active slot adds one source, one channel and a copy of each of the two effects
        // sends. The sends are copied even where their factor is 0.
        QCOMPARE(description.sources.size(), plain.sources.size() + 1);
        QCOMPARE(description.channels.size(), plain.channels.size() + 1);
        QCOMPARE(description.sends.size(), plain.sends.size() + 2);
        // Reading the copies with back() relies on the wiring appending them after the document's
        // own nodes.
        QCOMPARE(description.sources.back().id, source);
        QCOMPARE(description.sources.back().live, false);
        QCOMPARE(description.channels.back().id, channel);
        // The copied channel is fed by the slot's source alone, and it names the document's
        // effects channel as the one it mirrors.
        QCOMPARE(description.channels.back().sourceIds, std::vector<std::uint64_t>{source});
        QCOMPARE(description.channels.back().mirroredChannelId, kEffectsChannel);

        const SoundEffectSlotRoute &route = slotRoutes[std::size_t(slot)];
        QCOMPARE(route.sourceId, source);
        QCOMPARE(route.channelIds, std::vector<std::uint64_t>{channel});
        // The comparison includes the order: the monitor send comes before the live send.
        QCOMPARE(route.sendIds, (std::vector<std::uint64_t>{monitorSend, liveSend}));
        // Without a stage that adds to it, the tail is the base of 1000 ms, which is 48000 frames
        // at 48 frames per millisecond.
        QCOMPARE(route.tailFrames, std::uint64_t(48000));

        // Both copies are measured against the monitor send's gain, so the live expectations rely
        // on the default session giving its two effects sends the same gain.
        const auto *original = findSend(description, fnv1a64(u"send-effects-monitor"));
        QVERIFY(original);
        for (const auto &[id, factor, mix] : {std::tuple{monitorSend, monitorFactor, u"mix-monitor"},
                                              std::tuple{liveSend, liveFactor, u"mix-live"}}) {
            const auto *copy = findSend(description, id);
            QVERIFY(copy);
            QCOMPARE(copy->channelId, channel);
            QCOMPARE(copy->mixId, fnv1a64(mix));
            // QCOMPARE compares floats with a relative tolerance, which leaves no room around
            // zero: where the factor is 0, the copy's gain must be exactly 0.
            QCOMPARE(copy->gain, float(double(original->gain) * factor));
        }
        // The same document and slots give the same ids again.
        SoundEffectSlotRoutes again = slotsWith(std::size_t(slot), options);
        zolv::session::GraphSpec second;
        QVERIFY(m_graphs.wire(document, again, second, error));
        QCOMPARE(again[std::size_t(slot)].sendIds, route.sendIds);
    }

    // The document lacks the effects source and slot 2 carries options that playback refuses.
    // Either would refuse an active slot, so success shows that neither the path nor the options
    // of an inactive slot are checked.
    void inactiveSlotsLeaveTheDocumentGraph()
    {
        QJsonObject document = zolv::session::defaultSessionDocument();
        // The channel lets go of its sources first, so that it does not name the source that is
        // removed next.
        editEntry(document, "channels", "channel-effects", [](QJsonObject &channel) { channel.insert("sourceIds", QJsonArray{}); });
        QJsonArray sources = document.value("sources").toArray();
        // This relies on the effects source being the last one in the default session. Another
        // order there would delete a different source and the test would no longer show what it is
        // meant to.
        sources.removeLast();
        document.insert("sources", sources);
        SoundEffectSlotRoutes slotRoutes;
        slotRoutes[2].playOptions = QJsonObject{{"refuse", true}};
        zolv::session::GraphSpec description;
        QString error;
        QVERIFY2(m_graphs.wire(document, slotRoutes, description, error), qPrintable(error));
        // The default session's four sources less the deleted one, with none added for a slot.
        QCOMPARE(description.sources.size(), std::size_t(3));
        QCOMPARE(slotRoutes[2].sourceId, std::uint64_t(0));
    }

    // Each row breaks one condition and expects the full text of its refusal. Where a row breaks
    // two, the message also fixes which check comes first.
    void refusals_data()
    {
        QTest::addColumn<DocumentEdit>("edit");
        QTest::addColumn<QJsonObject>("options");
        QTest::addColumn<QString>("message");
        // For rows whose refusal comes from the play options alone. The edits are given as
        // DocumentEdit because a bare lambda has a type of its own, which would not match the
        // column.
        const DocumentEdit none = [](QJsonObject &) {};
        // This row leaves the effects source both deleted and without a channel, yet expects the
        // message about the deletion. That check must therefore come before the one for a missing
        // connection, which has its own row below.
        QTest::newRow("effects source deleted") << DocumentEdit([](QJsonObject &document) {
            editEntry(document, "channels", "channel-effects", [](QJsonObject &channel) { channel.insert("sourceIds", QJsonArray{}); });
            QJsonArray sources = document.value("sources").toArray();
            sources.removeLast();
            document.insert("sources", sources);
        }) << QJsonObject{} << QStringLiteral("音效音源已删除，请先恢复音效音源及矩阵路由");
        // The effects channel is made the trigger of an enabled duck on the live mix. The duck
        // object is a copy, so it has to be inserted into the mix again.
        QTest::newRow("effects channel triggers a duck") << DocumentEdit([](QJsonObject &document) {
            editEntry(document, "mixes", "mix-live", [](QJsonObject &mix) {
                QJsonObject duck = mix.value("duck").toObject();
                duck.insert("enabled", true);
                duck.insert("triggerChannelId", "channel-effects");
                mix.insert("duck", duck);
            });
        }) << QJsonObject{} << QStringLiteral("音效通道正用于闪避触发，无法保持逐片段发送等价；请使用独立触发通道");
        QTest::newRow("shared effects channel with a compressor") << DocumentEdit([](QJsonObject &document) {
            // Music is moved, not added: its own channel is emptied before the effects channel
            // takes both sources.
            editEntry(document, "channels", "channel-music", [](QJsonObject &channel) { channel.insert("sourceIds", QJsonArray{}); });
            editEntry(document, "channels", "channel-effects", [](QJsonObject &channel) {
                channel.insert("sourceIds", QJsonArray{"source-effects", "source-music"});
            });
            // The compressor is what makes sharing a ground for refusal. The same shared channel
            // is wired with a gain stage, a bypassed compressor or no stage at all, as a later
            // test shows.
            setChannelEffects(document, "channel-effects", QJsonArray{zolv::session::makeEffectRecord("c1", "compressor")});
        }) << QJsonObject{} << QStringLiteral("音效与其他音源共用人声处理链，无法单独调整片段发送而保持其他声音不变；请先将音效拆分到独立通道");
        // Here the source itself stays in the document, which sets this case apart from the
        // deleted source.
        QTest::newRow("no effects channel") << DocumentEdit([](QJsonObject &document) {
            editEntry(document, "channels", "channel-effects", [](QJsonObject &channel) { channel.insert("sourceIds", QJsonArray{}); });
        }) << QJsonObject{} << QStringLiteral("音效音源尚未连接通道，请先在矩阵中连接");
        QTest::newRow("play options refused") << none << QJsonObject{{"refuse", true}} << QStringLiteral("refused by playback");
        // Gain 0 excuses a missing send but not a missing mix: the name must exist whatever its
        // gain.
        QTest::newRow("unknown mix at gain 0") << none << QJsonObject{{"mixes", QJsonObject{{"mix-gone", 0}}}}
                                               << QStringLiteral("音效发送引用了不存在的混音组：mix-gone");
        QTest::newRow("positive gain to a mix no effects send reaches")
            << none << QJsonObject{{"mixes", QJsonObject{{"mix-capture", 0.5}}}}
            << QStringLiteral("音效尚未连接目标组，请先在矩阵中建立发送：mix-capture");
        // With 28 extra channels the copy for one slot makes 29 above the default session, which
        // is more than the graph takes.
        QTest::newRow("more channels than the graph holds") << DocumentEdit([](QJsonObject &document) {
            QJsonArray channels = document.value("channels").toArray();
            const QJsonObject model = channels.at(1).toObject();
            for (int extra = 0; extra < 28; ++extra) {
                // The copies differ from their model in two ways: each has its own id, so that
                // none is a duplicate, and no sources, so that the routing of the existing sources
                // stays as it was.
                QJsonObject channel = model;
                channel.insert("id", QStringLiteral("channel-extra-%1").arg(extra));
                channel.insert("sourceIds", QJsonArray{});
                channels.append(channel);
            }
            document.insert("channels", channels);
        }) << QJsonObject{} << QStringLiteral("当前矩阵没有足够的通道、发送或音源容量供独立音效槽使用");
    }

    // Slot 0 is active in every row, and the document starts from a fresh default session before
    // the row's edit.
    void refusals()
    {
        QFETCH(DocumentEdit, edit);
        QFETCH(QJsonObject, options);
        QFETCH(QString, message);
        QJsonObject document = zolv::session::defaultSessionDocument();
        edit(document);
        SoundEffectSlotRoutes slotRoutes = slotsWith(0, options);
        zolv::session::GraphSpec description;
        QString error;
        QVERIFY(!m_graphs.wire(document, slotRoutes, description, error));
        QCOMPARE(error, message);
    }

    // A refusal after an earlier slot was wired, or after every slot was (the capacity check comes
    // last), leaves the slots' recorded ids and the description as they were before the call.
    void aRefusalLeavesTheSlotsAsTheyWere_data()
    {
        QTest::addColumn<DocumentEdit>("edit");
        QTest::addColumn<QJsonObject>("secondOptions");
        // The first slot's options are valid, so the refusal comes from the second one, after the
        // first has been worked through.
        QTest::newRow("the second slot names an absent mix")
            << DocumentEdit([](QJsonObject &) {}) << QJsonObject{{"mixes", QJsonObject{{"absent", 1.0}}}};
        QTest::newRow("no room for the slots' channels") << DocumentEdit([](QJsonObject &document) {
            QJsonArray channels = document.value("channels").toArray();
            const QJsonObject model = channels.at(1).toObject();
            // One fewer than in the capacity row above because two slots are active here: 27 extra
            // channels and two copies again make 29 above the default.
            for (int extra = 0; extra < 27; ++extra) {
                QJsonObject channel = model;
                channel.insert("id", QStringLiteral("channel-extra-%1").arg(extra));
                channel.insert("sourceIds", QJsonArray{});
                channels.append(channel);
            }
            document.insert("channels", channels);
        }) << QJsonObject{};
    }

    void aRefusalLeavesTheSlotsAsTheyWere()
    {
        QFETCH(DocumentEdit, edit);
        QFETCH(QJsonObject, secondOptions);
        // The ids an earlier wiring recorded, which the refused one must not overwrite.
        SoundEffectSlotRoutes slotRoutes = slotsWith(0, QJsonObject{{"monitor", 0.5}});
        // Small distinct numbers stand for an earlier wiring, so that a value overwritten, cleared
        // or put in the wrong field shows up below.
        slotRoutes[0].sourceId = 11;
        slotRoutes[0].channelIds = {12};
        slotRoutes[0].sendIds = {13, 14};
        slotRoutes[0].tailFrames = 15;
        // The second slot has no recorded ids, so after the refusal it must still hold its
        // defaults. The two slots together cover a route that was wired before and one that never
        // was.
        slotRoutes[1].active = true;
        slotRoutes[1].playOptions = secondOptions;
        QJsonObject document = zolv::session::defaultSessionDocument();
        edit(document);
        zolv::session::GraphSpec description;
        QString error;
        QVERIFY(!m_graphs.wire(document, slotRoutes, description, error));
        // The rows fail for different reasons, so this checks just that a message is given; the
        // exact texts belong to the refusals test.
        QVERIFY(!error.isEmpty());
        QCOMPARE(slotRoutes[0].sourceId, std::uint64_t(11));
        QCOMPARE(slotRoutes[0].channelIds, (std::vector<std::uint64_t>{12}));
        QCOMPARE(slotRoutes[0].sendIds, (std::vector<std::uint64_t>{13, 14}));
        QCOMPARE(slotRoutes[0].tailFrames, std::uint64_t(15));
        QCOMPARE(slotRoutes[1].sourceId, std::uint64_t(0));
        QVERIFY(slotRoutes[1].channelIds.empty() && slotRoutes[1].sendIds.empty());
        // The description went in empty, so any node found here would be left over from a graph
        // that was built in part.
        QVERIFY(description.sources.empty() && description.channels.empty() && description.sends.empty());
        // The same slots wire once the refusal's cause is gone, recording the ids of this document.
        slotRoutes[1].playOptions = QJsonObject{};
        // Clearing the second slot's options removes the cause in the first row, and using the
        // unedited default session removes it in the second. The description and the error string
        // are reused from the refused call.
        QVERIFY2(m_graphs.wire(zolv::session::defaultSessionDocument(), slotRoutes, description, error), qPrintable(error));
        // The recorded 11 gives way to the id derived from slot 0, the node kind and the hash of
        // the original source.
        QCOMPARE(slotRoutes[0].sourceId, SoundEffectSlotGraphs::slotNodeId(0, "source", kEffectsSource));
    }

    // Stages that do not stand in the way of a channel shared with another source. They are the
    // counterpart of the refused row with an active compressor.
    void sharedChannelWithNeutralStagesIsWired_data()
    {
        QTest::addColumn<QJsonArray>("effects");
        QJsonObject bypassed = zolv::session::makeEffectRecord("c1", "compressor");
        // The bypass switch sits on the record itself, beside its parameters, and not inside them
        // as the voice stage's own "enabled" does.
        bypassed.insert("enabled", false);
        QTest::newRow("gain stage") << QJsonArray{zolv::session::makeEffectRecord("g1", "gain")};
        QTest::newRow("bypassed compressor") << QJsonArray{bypassed};
        QTest::newRow("no stages") << QJsonArray{};
    }

    void sharedChannelWithNeutralStagesIsWired()
    {
        QFETCH(QJsonArray, effects);
        QJsonObject document = zolv::session::defaultSessionDocument();
        editEntry(document, "channels", "channel-music", [](QJsonObject &channel) { channel.insert("sourceIds", QJsonArray{}); });
        editEntry(document, "channels", "channel-effects", [](QJsonObject &channel) {
            channel.insert("sourceIds", QJsonArray{"source-effects", "source-music"});
        });
        setChannelEffects(document, "channel-effects", effects);
        SoundEffectSlotRoutes slotRoutes = slotsWith(0, {});
        zolv::session::GraphSpec description;
        QString error;
        QVERIFY2(m_graphs.wire(document, slotRoutes, description, error), qPrintable(error));
        // The effects source feeds one channel, so there is one copy, whether or not other sources
        // share that channel.
        QCOMPARE(slotRoutes[0].channelIds.size(), std::size_t(1));
    }

    void tailOfAVoiceReverbOnTheEffectsChannel_data()
    {
        QTest::addColumn<double>("reverbMix");
        QTest::addColumn<quint64>("tailFrames");
        // 1000 ms + 2.5 s × 2000 + 20 ms = 6020 ms at 48 frames per millisecond.
        QTest::newRow("reverb mix 0.3") << 0.3 << quint64(288960);
        // At mix 0 the reverb is not heard, so neither its 2.5 s nor the pre-delay counts and the
        // base of 1000 ms remains.
        QTest::newRow("reverb mix 0") << 0.0 << quint64(48000);
    }

    void tailOfAVoiceReverbOnTheEffectsChannel()
    {
        QFETCH(double, reverbMix);
        QFETCH(quint64, tailFrames);
        QJsonObject document = zolv::session::defaultSessionDocument();
        setChannelEffects(document, "channel-effects", QJsonArray{voiceEffect("v1", reverbMix)});
        // The slot number is part of the stage id expected below, so the two must be changed
        // together.
        SoundEffectSlotRoutes slotRoutes = slotsWith(5, {});
        zolv::session::GraphSpec description;
        QString error;
        QVERIFY2(m_graphs.wire(document, slotRoutes, description, error), qPrintable(error));
        // The cast is there for QCOMPARE, which wants the same type on both sides: quint64 and
        // std::uint64_t can be different types of equal width.
        QCOMPARE(slotRoutes[5].tailFrames, std::uint64_t(tailFrames));
        // The copied stage keeps its origin and takes the slot's stage id.
        const auto &copy = description.channels.back();
        QCOMPARE(copy.effects.size(), std::size_t(1));
        QCOMPARE(copy.effects.front().sourceEffectId, fnv1a64(u"v1"));
        // The origin's hash goes in decimal into the slot text, which is then hashed again. The
        // same stage thus gets a different id in each slot, while sourceEffectId still leads back
        // to "v1".
        QCOMPARE(copy.effects.front().idHash,
                 fnv1a64(QStringLiteral("runtime:effect:slot:5:effect:%1").arg(fnv1a64(u"v1"))));
    }

    void pairTails_data()
    {
        QTest::addColumn<int>("latency");
        QTest::addColumn<int>("tail");
        QTest::addColumn<bool>("bypassed");
        QTest::addColumn<quint64>("frames");
        // 1000 ms + (480 + 4800) × 1000 / 48000 ms = 1110 ms.
        QTest::newRow("plug-in 480 + 4800") << 480 << 4800 << false << quint64(53280);
        QTest::newRow("plug-in bypassed") << 480 << 4800 << true << quint64(48000);
        // 1 frame is 0.0208 ms: a part of a frame still counts as a whole one.
        QTest::newRow("plug-in one frame") << 1 << 0 << false << quint64(48001);
    }

    // Calls the tail calculation directly on a channel built by hand, without a session document.
    // The send is a default one without stages, so whatever exceeds 48000 frames comes from the
    // plug-in.
    void pairTails()
    {
        QFETCH(int, latency);
        QFETCH(int, tail);
        QFETCH(bool, bypassed);
        QFETCH(quint64, frames);
        zolv::session::GraphChannel channel;
        zolv::session::EffectNodeSpec plugin;
        plugin.kind = zolv::session::EffectKind::Vst3;
        plugin.latencyFrames = latency;
        plugin.tailFrames = tail;
        plugin.bypassed = bypassed;
        channel.effects.push_back(plugin);
        QCOMPARE(SoundEffectSlotGraphs::pairTailFrames(channel, zolv::session::GraphSend{}), std::uint64_t(frames));
    }

    // The stage sits on the send and the channel is empty, which shows that the stages of both
    // halves of the pair count.
    void reverbTailRoundsUpToAWholeFrame()
    {
        // 1000 ms + 0.5 s × 2000 + 0.01 ms = 2000.01 ms, that is 96000.48 frames.
        zolv::session::GraphSend send;
        zolv::session::EffectNodeSpec reverb;
        reverb.kind = zolv::session::EffectKind::Reverb;
        reverb.voiceChain.reverbMix = 0.5f;
        reverb.voiceChain.reverbSeconds = 0.5f;
        // The 0.01 ms adds 0.48 of a frame. That is far enough from a whole frame on either side
        // for the rounding of the float values not to change the result.
        reverb.voiceChain.preDelayMs = 0.01f;
        send.effects.push_back(reverb);
        QCOMPARE(SoundEffectSlotGraphs::pairTailFrames(zolv::session::GraphChannel{}, send), std::uint64_t(96001));
    }

    // Without "mixes", the monitor and live mixes take their own values, or 0 when these are
    // absent, and any other mix keeps factor 1. With "mixes", its entries alone decide.
    void sendFactors_data()
    {
        QTest::addColumn<QJsonObject>("options");
        QTest::addColumn<QString>("mix");
        QTest::addColumn<double>("factor");
        const QJsonObject plain{{"monitor", 0.4}, {"live", 0.6}};
        QTest::newRow("monitor") << plain << "mix-monitor" << 0.4;
        QTest::newRow("live") << plain << "mix-live" << 0.6;
        QTest::newRow("another mix without mixes") << plain << "mix-capture" << 1.0;
        QTest::newRow("absent monitor") << QJsonObject{} << "mix-monitor" << 0.0;
        // The monitor value of 0.4 is there to be ignored: since "mixes" does not name
        // mix-monitor, its factor is 0 and not 0.4.
        const QJsonObject named{{"monitor", 0.4}, {"mixes", QJsonObject{{"mix-capture", 0.3}}}};
        QTest::newRow("named mix") << named << "mix-capture" << 0.3;
        QTest::newRow("unnamed mix with mixes") << named << "mix-monitor" << 0.0;
    }

    void sendFactors()
    {
        QFETCH(QJsonObject, options);
        QFETCH(QString, mix);
        QFETCH(double, factor);
        // The mix is passed as its hash, the form in which a send refers to it, while the options
        // name mixes by text.
        QCOMPARE(SoundEffectSlotGraphs::sendFactor(options, fnv1a64(mix)), factor);
    }
};

} // namespace test_sound_effect_slot_graphs

// Runs with a QCoreApplication, so no display is needed. The class is declared in this source
// file, which is why its generated moc code is included after it.
QTEST_GUILESS_MAIN(test_sound_effect_slot_graphs::TestSoundEffectSlotGraphs)
#include "test_sound_effect_slot_graphs.moc"

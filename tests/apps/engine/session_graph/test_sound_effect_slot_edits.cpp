// Effects added to and removed from the effects source's channel while a sound-effect slot plays:
// the slot's private copy of the channel takes each edit as the channel itself does, crossfading
// between the chain with the effect and the chain without it. The slot plays a steady 1 kHz tone
// at -12 dBFS; the edited graphs are wired from the session document as the engine wires them and
// each takes over the running one. Within a second of every edit the monitor mix may hold no run
// of a millisecond of (near) silence and no step above four times the tone's own largest.

#include "apps/engine/session_graph/sound_effect_slot_graphs.h"

#include "core/session/common/string_hash.h"
#include "core/session/document/default_session_document.h"
#include "core/session/document/session_operations.h"
#include "core/session/graph/session_graph.h"

#include <QJsonArray>
#include <QSet>
#include <QTest>

#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

namespace test_sound_effect_slot_edits {

using namespace zolv::engine;
using zolv::session::fnv1a64;

namespace {

constexpr std::uint64_t kBlock = 256;
constexpr double kToneHz = 1000.0;
const float kTone = float(std::pow(10.0, -12.0 / 20.0));
constexpr std::size_t kSlot = 2;

// The session with one slot playing into both mixes at full gain, each edit wired into a new graph
// that takes over the running one; the replaced graphs are kept, as the control side frees them.
struct PlayingSlot {
    SoundEffectSlotGraphs slotGraphs{[](const QJsonObject &, QString &) { return true; }};
    QJsonObject document = zolv::session::defaultSessionDocument();
    std::unique_ptr<zolv::session::SessionGraph> graph;
    std::vector<std::unique_ptr<zolv::session::SessionGraph>> retired;
    std::uint64_t slotSource = 0;
    std::vector<float> monitor;
    std::uint64_t position = 0;
    QString error;

    bool apply(const QJsonObject &next)
    {
        SoundEffectSlotRoutes routes;
        routes[kSlot].active = true;
        routes[kSlot].playOptions = QJsonObject{{"monitor", 1.0}, {"live", 1.0}};
        zolv::session::GraphSpec description;
        if (!slotGraphs.wire(next, routes, description, error))
            return false;
        std::unique_ptr<zolv::session::SessionGraph> built = zolv::session::SessionGraph::create(description, 48000, kBlock);
        if (!built) {
            error = QStringLiteral("graph refused");
            return false;
        }
        if (graph) {
            built->takeOver(*graph, {}, 0);
            retired.push_back(std::move(graph));
        }
        graph = std::move(built);
        slotSource = routes[kSlot].sourceId;
        document = next;
        return true;
    }

    bool edit(const QString &action, const QJsonObject &request)
    {
        QJsonObject next = document;
        return zolv::session::applySessionOperation(next, action, request, error) && apply(next);
    }

    bool render(std::uint64_t frames)
    {
        std::vector<float> block(2 * kBlock);
        const std::uint64_t mix = fnv1a64(u"mix-monitor");
        for (std::uint64_t done = 0; done < frames; done += kBlock) {
            for (std::uint64_t j = 0; j < kBlock; ++j)
                block[2 * j] = block[2 * j + 1] =
                    kTone * float(std::sin(2.0 * std::numbers::pi * kToneHz * double(position + j) / 48000.0));
            const zolv::session::SourceInput input{slotSource, block.data(), 0};
            if (!graph->render(&input, 1, kBlock, 0, nullptr))
                return false;
            const float *out = graph->mixOutputBuffer(mix);
            if (!out)
                return false;
            monitor.insert(monitor.end(), out, out + 2 * kBlock);
            position += kBlock;
        }
        return true;
    }

    // The ids of the effects on the effects source's channel.
    QSet<QString> channelEffects() const
    {
        QSet<QString> ids;
        for (const QJsonValue &channel : document.value(u"channels").toArray())
            if (channel.toObject().value(u"id").toString() == u"channel-effects")
                for (const QJsonValue &effect : channel.toObject().value(u"effects").toArray())
                    ids.insert(effect.toObject().value(u"id").toString());
        return ids;
    }
};

// The longest run of samples of the left side within `quiet` of zero, and the largest step.
struct Continuity {
    std::size_t longestQuiet = 0;
    float largestStep = 0.0f;
};

Continuity continuityOf(const std::vector<float> &stereo, std::size_t from, std::size_t to, float quiet)
{
    Continuity result;
    std::size_t run = 0;
    to = std::min(to, stereo.size() / 2);
    for (std::size_t n = std::max<std::size_t>(from, 1); n < to; ++n) {
        run = std::fabs(stereo[2 * n]) <= quiet ? run + 1 : 0;
        result.longestQuiet = std::max(result.longestQuiet, run);
        result.largestStep = std::max(result.largestStep, std::fabs(stereo[2 * n] - stereo[2 * n - 2]));
    }
    return result;
}

// The RMS of the left side over ten of the tone's periods from frame `from`.
double rmsOf(const std::vector<float> &stereo, std::size_t from)
{
    double sum = 0.0;
    for (std::size_t n = from; n < from + 480; ++n)
        sum += double(stereo[2 * n]) * stereo[2 * n];
    return std::sqrt(sum / 480.0);
}

QJsonObject onTheEffectsChannel()
{
    return QJsonObject{{"ownerType", "channel"}, {"ownerId", "channel-effects"}};
}

} // namespace

class TestSoundEffectSlotEdits : public QObject {
    Q_OBJECT

private slots:
    void editsOnThePlayingSlotLeaveNoGap_data()
    {
        QTest::addColumn<QJsonObject>("item");
        QTest::newRow("compressor") << QJsonObject{{"type", "compressor"}};
        QTest::newRow("reverb") << QJsonObject{{"type", "reverb"}};
        QTest::newRow("gain +6 dB") << QJsonObject{{"type", "gain"}, {"parameters", QJsonObject{{"gainDb", 6.0}}}};
    }

    // Twenty add and remove cycles, at varying distances so that the edits meet the tone and the
    // blocks at many phases. The effect must change what the slot plays (or the edits prove nothing).
    void editsOnThePlayingSlotLeaveNoGap()
    {
        QFETCH(QJsonObject, item);
        PlayingSlot slot;
        QVERIFY2(slot.apply(slot.document), qPrintable(slot.error));
        QVERIFY(slot.slotSource != 0);
        QVERIFY(slot.render(24000));
        std::vector<std::size_t> edits;
        double changed = 0.0;
        for (int cycle = 0; cycle < 20; ++cycle) {
            const QSet<QString> before = slot.channelEffects();
            QJsonObject addition = onTheEffectsChannel();
            addition.insert("item", item);
            edits.push_back(slot.position);
            QVERIFY2(slot.edit("effect.add", addition), qPrintable(slot.error));
            const QSet<QString> added = slot.channelEffects() - before;
            QCOMPARE(added.size(), qsizetype(1));
            QVERIFY(slot.render((40 + std::uint64_t(cycle % 7)) * kBlock));
            // The level of the last ten periods with the effect against the level before any edit.
            changed = std::max(changed, std::fabs(std::log(rmsOf(slot.monitor, slot.monitor.size() / 2 - 480)
                                                           / rmsOf(slot.monitor, 12000))));
            QJsonObject removal = onTheEffectsChannel();
            removal.insert("id", *added.begin());
            edits.push_back(slot.position);
            QVERIFY2(slot.edit("effect.remove", removal), qPrintable(slot.error));
            QVERIFY(slot.render((40 + std::uint64_t(cycle % 5)) * kBlock));
        }
        QVERIFY(slot.render(48000));

        const float toneStep = continuityOf(slot.monitor, 12000, 24000, 0.0f).largestStep;
        QVERIFY2(toneStep > 0.01f, qPrintable(QString::number(toneStep)));
        QVERIFY2(changed > 0.05, qPrintable(QStringLiteral("the effect changes the slot's level by %1 (log) only").arg(changed)));
        // Within a twentieth of the tone's peak counts as silence.
        const float quiet = 0.05f * toneStep / float(2.0 * std::sin(std::numbers::pi * kToneHz / 48000.0));
        for (std::size_t k = 0; k < edits.size(); ++k) {
            const Continuity found = continuityOf(slot.monitor, edits[k], edits[k] + 48000, quiet);
            QVERIFY2(found.longestQuiet < 48, qPrintable(QStringLiteral("%1 silent frames after edit %2 (frame %3)")
                                                             .arg(found.longestQuiet).arg(k).arg(edits[k])));
            QVERIFY2(found.largestStep <= 4.0f * toneStep,
                     qPrintable(QStringLiteral("a step of %1 (the tone's %2) after edit %3 (frame %4)")
                                    .arg(found.largestStep).arg(toneStep).arg(k).arg(edits[k])));
        }
    }
};

} // namespace test_sound_effect_slot_edits

QTEST_GUILESS_MAIN(test_sound_effect_slot_edits::TestSoundEffectSlotEdits)
#include "test_sound_effect_slot_edits.moc"

// Effect edits on a running chain, heard as a user hears them: the ZolvEngine executable on a
// private sound server, over its real control socket, with a steady 1 kHz tone at -12 dBFS into
// the microphone; effects are added to and removed from the microphone's channel, its sends and
// the mixes, and their controls are moved, while the speakers (the monitor mix) and the headset
// (the live mix) are recorded in float with the server's own tools. Within a second of every edit
// neither recording may hold a run of exact zeros of a millisecond or more, nor a step between two
// samples larger than four times the dry tone's own largest step in the same recording, unless a
// stall of the host's accounts for it: witnesses beside the recordings (the server's packets to record
// streams of the test's own on both sinks, a real-time thread of the test's own, the kernel's account
// of the server's and the engine's real-time threads) see every real-time thread on the machine woken
// late, and a hole no longer than such a stall, at its time, is the host's (reported, not failed).
//
// The table is shared between PulseAudio and PipeWire (pipewire-pulse), as CTest entries of their
// own: every effect type's channel rows run on both, 10 cycles on each (20 in all); the send's rows
// run on PulseAudio and the mix's on PipeWire; the controls alternate between the two.
//
// The test command runs the judge's own tables and, on PulseAudio, the whole add/remove table in one
// engine run (everyTypeAddedAndRemovedInOneRun: 20 cycles of every type on the channel, 2 on a send
// and on a mix, an edit every 80 ms); the rest runs by hand (runsByHand below):
// ZOLV_EFFECT_EDITS_ON_SERVER=1 ctest --test-dir build -R effect_edits -j4 --output-on-failure
//
// One table: effect type x edit (add, remove, a control moved) x owner (channel, send, mix). The
// sound-effect slots take no effect edits of their own over the socket (each playing slot runs a
// copy of the effects source's channel and sends), so they have no row. The rows of one function
// run one after the other in one engine run: each edit is judged from the frame the sink played when
// it was asked for up to the next one's (kEditSpacingMs or kDenseSpacingMs later, and never more than
// a second), so no two rows' edits overlap.

#include "apps/engine/control/control_test_client.h"
#include "apps/engine/session_edits/edit_sound_judge.h"
#include "fixtures/host_stalls.h"
#include "fixtures/pulse_test_world.h"
#include "fixtures/recorded_tone.h"
#include "fixtures/server_engine.h"
#include "fixtures/test_services.h"
#include "fixtures/test_shard.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <numbers>

namespace test_effect_edits_on_server {

using edit_sound_judge::Mark;
using fixture::ServerEngine;
using zolv::testing::HostStall;
using zolv::testing::PulseTestWorld;

namespace {

constexpr double kToneHz = 1000.0;
// -12 dBFS.
const float kToneAmplitude = float(std::pow(10.0, -12.0 / 20.0));
// The time from one edit's request to the next one's: a fade lasts 6 ms and an edit is in force
// within about 150 ms.
constexpr int kEditSpacingMs = 250;
// The time a chain gets after an effect is added for a control row, before its controls move.
constexpr int kSettleMs = 500;
// A step larger than this many times the dry tone's largest one is a click.
constexpr double kStepFactor = 4.0;
// On each server: the channel's rows run on both.
constexpr int kChannelCycles = 10;
// Fewer cycles on the sends and mixes: the run time of the whole table stays within minutes.
constexpr int kOtherOwnerCycles = 4;
// The witnesses' grid (2 ms: the server's packets and the test's real-time thread) and the shortest
// stall they report; a sink's queue holds more than that, so a shorter stall makes no hole.
constexpr int kWitnessGridUs = 2000;
constexpr std::uint32_t kWitnessFragmentFrames = 96;
constexpr double kStallToleranceMs = 4.0;
// How far a witnessed stall's length may fall short of the stall itself: the witnesses' grid.
constexpr double kStallMarginMs = kWitnessGridUs / 1000.0;
// At most between what the recorder hears and what it has written.
constexpr int kRecorderLagMs = 50;
constexpr int kControlMoves = 10;
// The table in the test command: the time from one edit's request to the next one's (an edit is
// in force when its reply comes, within 50 ms of the request, and a stage with a latency joins
// after it), and the cycles of each type on the channel on PulseAudio, on PipeWire, and on a send
// and a mix.
constexpr int kDenseSpacingMs = 80;
constexpr int kDenseChannelCycles = 20;
constexpr int kTwinChannelCycles = 5;
constexpr int kDenseOtherOwnerCycles = 2;

const QString kChannel = QStringLiteral("channel");
const QString kSend = QStringLiteral("send");
const QString kMix = QStringLiteral("mix");

// The two sinks recorded, each in its own recorder slot.
struct Sink {
    const char *name;
    const char *device;
};
constexpr Sink kSinks[] = {{"speakers (monitor mix)", "speakers.monitor"}, {"headset (live mix)", "headset.monitor"}};

const QStringList kModuleTypes{QStringLiteral("oss.limiter"), QStringLiteral("oss.compressor"),
                               QStringLiteral("free.equalizer8"), QStringLiteral("oss.reverb")};
// The built-in types a chain can take (the "pitch" correction is refused by name).
const QStringList kBuiltinTypes{
    QStringLiteral("stereo"),    QStringLiteral("expander"), QStringLiteral("equalizer"),  QStringLiteral("compressor"),
    QStringLiteral("reverb"),    QStringLiteral("transform"), QStringLiteral("adaptiveeq"), QStringLiteral("softclip"),
    QStringLiteral("deesser"),   QStringLiteral("denoise"),  QStringLiteral("resonance"),  QStringLiteral("voice"),
    QStringLiteral("gain"),      QStringLiteral("voicechanger")};

QString text(const QJsonValue &value)
{
    return value.isObject() ? QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact))
                            : value.toVariant().toString();
}

double fromDb(double db)
{
    return std::pow(10.0, db / 20.0);
}

std::int64_t monotonicNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool onPipeWire()
{
    return qgetenv("ZOLV_TEST_SOUND_SERVER") == "pipewire";
}

// Where an effect lives: the owner type and id, and a short name for the table.
struct Owner {
    QString type;
    QString id;
};

// One control moved back and forth between two values; a value is the patch's "parameters".
struct ControlMove {
    QString row;
    QString effectType;
    std::function<QJsonObject(const QJsonObject &parameters, bool second)> values;
};

// The band of an array of band frequencies ("eqHz") nearest to the tone.
int bandNearTone(const QJsonObject &parameters)
{
    const QJsonArray hertz = parameters.value(QStringLiteral("eqHz")).toArray();
    int nearest = 0;
    for (int band = 1; band < hertz.size(); ++band)
        if (std::abs(std::log(hertz.at(band).toDouble() / kToneHz)) < std::abs(std::log(hertz.at(nearest).toDouble() / kToneHz)))
            nearest = band;
    return nearest;
}

QJsonObject withBand(const QJsonObject &parameters, const QString &key, int band, double value)
{
    QJsonArray values = parameters.value(key).toArray();
    values.replace(band, value);
    return {{key, values}};
}

// The controls moved: the module compressor's threshold (a typed jump -18 -> -30 dB), ratio and
// makeup; the limiter's threshold (the same typed jump); the 8-band equaliser's gain and frequency
// of the band nearest the tone; the built-in compressor's threshold, ratio and makeup and the
// built-in equaliser's gain and frequency.
QList<ControlMove> controlMoves()
{
    const auto fixed = [](const QString &key, double first, double second) {
        return [=](const QJsonObject &, bool toSecond) { return QJsonObject{{key, toSecond ? second : first}}; };
    };
    const auto band = [](const QString &key, double factorOrDb, bool multiply) {
        return [=](const QJsonObject &start, bool toSecond) {
            const int nearest = bandNearTone(start);
            const double original = start.value(key).toArray().at(nearest).toDouble();
            const double moved = multiply ? original * factorOrDb : original + factorOrDb;
            return withBand(start, key, nearest, toSecond ? moved : original);
        };
    };
    return {
        {QStringLiteral("oss.compressor threshold -18 -> -30 dB"), QStringLiteral("oss.compressor"),
         fixed(QStringLiteral("al"), fromDb(-18), fromDb(-30))},
        {QStringLiteral("oss.compressor ratio 3 -> 8"), QStringLiteral("oss.compressor"), fixed(QStringLiteral("cr"), 3, 8)},
        {QStringLiteral("oss.compressor makeup 0 -> +6 dB"), QStringLiteral("oss.compressor"),
         fixed(QStringLiteral("mk"), 1, fromDb(6))},
        {QStringLiteral("oss.limiter threshold -18 -> -30 dB"), QStringLiteral("oss.limiter"),
         fixed(QStringLiteral("th"), fromDb(-18), fromDb(-30))},
        {QStringLiteral("free.equalizer8 gain near 1 kHz +6 dB"), QStringLiteral("free.equalizer8"),
         band(QStringLiteral("eqDb"), 6, false)},
        {QStringLiteral("free.equalizer8 frequency near 1 kHz x2"), QStringLiteral("free.equalizer8"),
         band(QStringLiteral("eqHz"), 2, true)},
        {QStringLiteral("compressor threshold -18 -> -30 dB"), QStringLiteral("compressor"),
         fixed(QStringLiteral("thresholdDb"), -18, -30)},
        {QStringLiteral("compressor ratio 3 -> 8"), QStringLiteral("compressor"), fixed(QStringLiteral("ratio"), 3, 8)},
        {QStringLiteral("compressor makeup 0 -> +6 dB"), QStringLiteral("compressor"),
         fixed(QStringLiteral("makeupGain"), 1, fromDb(6))},
        {QStringLiteral("equalizer gain near 1 kHz +6 dB"), QStringLiteral("equalizer"), band(QStringLiteral("eqDb"), 6, false)},
        {QStringLiteral("equalizer frequency near 1 kHz x2"), QStringLiteral("equalizer"), band(QStringLiteral("eqHz"), 2, true)},
    };
}

// The engine on the world's server playing the fed tone on the speakers (the monitor mix) and the
// headset (the live mix), both recorded from the first edit on, and the log of edits.
class EditRun {
public:
    PulseTestWorld world;
    ServerEngine engine;
    std::unique_ptr<ControlTestClient> client;
    std::vector<Mark> marks;
    QStringList refusals;
    // The time from one edit's request to the next one's, and the longest an edit's reply took.
    int spacingMs = kEditSpacingMs;
    qint64 longestReplyMs = 0;
    // The longest software target of the engine's outputs: how much longer than a stall of the host's
    // the hole it leaves may be.
    double restartMs = 0.0;
    // The host's stalls over the run, once stopped.
    std::vector<HostStall> stalls;
    zolv::testing::RealtimeWakeWitness wakes;
    std::array<zolv::testing::PulseDeliveryWitness, 2> served;
    zolv::testing::ThreadRunDelayWitness serverThreads;
    zolv::testing::ThreadRunDelayWitness engineThreads;

    // The failure, empty when the tone plays on both sinks and both are being recorded.
    QString start(int seconds)
    {
        if (!world.startFeeding(QStringLiteral("micfeed"),
                                zolv::testing::stereoSine(kToneHz, kToneAmplitude, seconds * PulseTestWorld::kRate)))
            return QStringLiteral("the microphone is not fed");
        QString error;
        if (!engine.start(world.server().address(), error))
            return error;
        client = engine.connect();
        if (!client)
            return QStringLiteral("no control connection");
        const QJsonObject started = engine.startAudio(*client);
        if (!started.value(QStringLiteral("ok")).toBool())
            return text(started);
        for (const Sink &sink : kSinks)
            if (!fixture::recordsTone(world, QString::fromLatin1(sink.device), kToneHz))
                return QStringLiteral("no tone on the %1").arg(QString::fromLatin1(sink.name));
        // An output that ran dry fills its queue up to its target again before it plays on.
        for (const QJsonValue &output : client->newestState().value(QStringLiteral("audioIo")).toObject().value(QStringLiteral("outputs")).toArray())
            restartMs = std::max(restartMs, output.toObject().value(QStringLiteral("softwareTargetMs")).toDouble());
        // The witnesses, from before the recordings start to after they stop.
        wakes.start(kWitnessGridUs);
        for (int slot = 0; slot < 2; ++slot)
            if (!served[slot].start(world.server().address(), QString::fromLatin1(kSinks[slot].device), PulseTestWorld::kRate,
                                    kWitnessFragmentFrames, error))
                return QStringLiteral("no witness on the %1: %2").arg(QString::fromLatin1(kSinks[slot].name), error);
        serverThreads.start(kWitnessGridUs, kStallToleranceMs, pid_t(world.server().processId()));
        engineThreads.start(kWitnessGridUs, kStallToleranceMs, pid_t(engine.process.processId()));
        for (int slot = 0; slot < 2; ++slot)
            if (!world.startRecording(QString::fromLatin1(kSinks[slot].device), slot))
                return QStringLiteral("the %1 cannot be recorded").arg(QString::fromLatin1(kSinks[slot].name));
        // A second and a half of the dry tone: the last second of it sets the step limit.
        QTest::qWait(1500);
        for (int slot = 0; slot < 2; ++slot)
            dryEnd_[slot] = world.recordedFrames(slot);
        clock_.start();
        return QString();
    }

    QJsonObject ask(const QString &op, const QJsonObject &args = {})
    {
        return client->request(engine.nextId++, op, args);
    }

    // The owner's chain in a document.
    static QJsonArray chainOf(const QJsonObject &document, const Owner &owner)
    {
        const QString key = owner.type == kMix ? QStringLiteral("mixes") : owner.type + QLatin1Char('s');
        for (const QJsonValue &entry : document.value(key).toArray())
            if (entry.toObject().value(QStringLiteral("id")).toString() == owner.id)
                return entry.toObject().value(QStringLiteral("effects")).toArray();
        return {};
    }

    // One edit of a row, marked in both recordings as it is asked for; then the rest of the spacing
    // passes. The reply's document, empty when the edit was refused (which is noted).
    QJsonObject edit(const QString &row, const QString &what, const QString &action, const Owner &owner, QJsonObject args)
    {
        args.insert(QStringLiteral("action"), action);
        args.insert(QStringLiteral("ownerType"), owner.type);
        args.insert(QStringLiteral("ownerId"), owner.id);
        QElapsedTimer spacing;
        spacing.start();
        const std::int64_t askedNs = monotonicNs();
        for (int slot = 0; slot < 2; ++slot)
            marks_[slot].push_back({row, what, world.recordedFrames(slot), askedNs});
        const QJsonObject reply = ask(QStringLiteral("sessionEdit"), args);
        if (!reply.value(QStringLiteral("ok")).toBool())
            refusals << QStringLiteral("%1: %2 was refused: %3").arg(row, what, text(reply));
        longestReplyMs = std::max(longestReplyMs, spacing.elapsed());
        const qint64 left = spacingMs - spacing.elapsed();
        if (left > 0)
            QTest::qWait(int(left));
        return reply.value(QStringLiteral("ok")).toBool() ? reply.value(QStringLiteral("document")).toObject() : QJsonObject();
    }

    // Adds an effect of `type` to the owner; its record, empty when refused.
    QJsonObject add(const QString &row, const QString &what, const Owner &owner, const QString &type)
    {
        const QJsonArray before = chainOf(lastDocument_, owner);
        const QJsonObject document = edit(row, what, QStringLiteral("effect.add"), owner,
                                          {{QStringLiteral("item"), QJsonObject{{QStringLiteral("type"), type}}}});
        if (document.isEmpty())
            return {};
        lastDocument_ = document;
        QStringList known;
        for (const QJsonValue &entry : before)
            known << entry.toObject().value(QStringLiteral("id")).toString();
        for (const QJsonValue &entry : chainOf(document, owner))
            if (entry.toObject().value(QStringLiteral("type")).toString() == type
                && !known.contains(entry.toObject().value(QStringLiteral("id")).toString()))
                return entry.toObject();
        refusals << QStringLiteral("%1: %2 answered without a new %3").arg(row, what, type);
        return {};
    }

    void remove(const QString &row, const QString &what, const Owner &owner, const QString &id)
    {
        const QJsonObject document = edit(row, what, QStringLiteral("effect.remove"), owner, {{QStringLiteral("id"), id}});
        if (!document.isEmpty())
            lastDocument_ = document;
    }

    void update(const QString &row, const QString &what, const Owner &owner, const QString &id, const QJsonObject &patch)
    {
        const QJsonObject document =
            edit(row, what, QStringLiteral("effect.update"), owner, {{QStringLiteral("id"), id}, {QStringLiteral("patch"), patch}});
        if (!document.isEmpty())
            lastDocument_ = document;
    }

    void readDocument() { lastDocument_ = ask(QStringLiteral("sessionSnapshot")).value(QStringLiteral("document")).toObject(); }

    // Rows "<type> add on <owner>" and "<type> remove on <owner>": `cycles` of an add and a
    // removal for each type.
    void addAndRemove(const Owner &owner, const QString &ownerName, const QStringList &types, int cycles)
    {
        for (const QString &type : types) {
            for (int cycle = 1; cycle <= cycles; ++cycle) {
                const QJsonObject added = add(QStringLiteral("%1 add on %2").arg(type, ownerName), QStringLiteral("add #%1").arg(cycle),
                                              owner, type);
                if (added.isEmpty())
                    break;
                remove(QStringLiteral("%1 remove on %2").arg(type, ownerName), QStringLiteral("remove #%1").arg(cycle), owner,
                       added.value(QStringLiteral("id")).toString());
            }
        }
    }

    // One owner of an interleaved table and its cycles of each type.
    struct OwnerCycles {
        Owner owner;
        QString name;
        int cycles = 0;
    };

    // The rows of addAndRemove, but one type's add and removal after another's, on each owner in
    // turn, a cycle of every type at a time (an owner with fewer cycles takes part in the first ones).
    void addAndRemoveInterleaved(const QList<OwnerCycles> &owners, const QStringList &types)
    {
        int most = 0;
        for (const OwnerCycles &owner : owners)
            most = std::max(most, owner.cycles);
        for (int cycle = 1; cycle <= most; ++cycle)
            for (const QString &type : types)
                for (const OwnerCycles &owner : owners) {
                    if (cycle > owner.cycles)
                        continue;
                    const QJsonObject added = add(QStringLiteral("%1 add on %2").arg(type, owner.name),
                                                  QStringLiteral("add #%1").arg(cycle), owner.owner, type);
                    if (!added.isEmpty())
                        remove(QStringLiteral("%1 remove on %2").arg(type, owner.name), QStringLiteral("remove #%1").arg(cycle),
                               owner.owner, added.value(QStringLiteral("id")).toString());
                }
    }

    // A row of one control: the effect added (its own row, the set-up), given a while, then the
    // control moved back and forth `moves` times, then the effect removed (the set-up's row).
    void moveControl(const Owner &owner, const QString &ownerName, const ControlMove &move, int moves)
    {
        const QString row = QStringLiteral("%1 on %2").arg(move.row, ownerName);
        const QString setUp = QStringLiteral("%1 add/remove for its controls on %2").arg(move.effectType, ownerName);
        const QJsonObject added = add(setUp, QStringLiteral("add before \"%1\"").arg(move.row), owner, move.effectType);
        if (added.isEmpty())
            return;
        const QString id = added.value(QStringLiteral("id")).toString();
        const QJsonObject start = added.value(QStringLiteral("parameters")).toObject();
        // The first value set as a jump from the defaults is part of the set-up.
        update(setUp, QStringLiteral("first value of \"%1\"").arg(move.row), owner, id,
               {{QStringLiteral("parameters"), move.values(start, false)}});
        QTest::qWait(kSettleMs);
        for (int step = 1; step <= moves; ++step)
            update(row, QStringLiteral("move #%1 to the %2 value").arg(step).arg(step % 2 ? QStringLiteral("second") : QStringLiteral("first")),
                   owner, id, {{QStringLiteral("parameters"), move.values(start, step % 2 == 1)}});
        remove(setUp, QStringLiteral("remove after \"%1\"").arg(move.row), owner, id);
    }

    // A row of the bypass switch of an effect: switched off and on `moves` times.
    void toggleBypass(const Owner &owner, const QString &ownerName, const QString &type, int moves)
    {
        const QString row = QStringLiteral("%1 bypass on/off on %2").arg(type, ownerName);
        const QString setUp = QStringLiteral("%1 add/remove for its bypass on %2").arg(type, ownerName);
        const QJsonObject added = add(setUp, QStringLiteral("add before its bypass"), owner, type);
        if (added.isEmpty())
            return;
        const QString id = added.value(QStringLiteral("id")).toString();
        QTest::qWait(kSettleMs);
        for (int step = 1; step <= moves; ++step)
            update(row, QStringLiteral("bypass #%1 %2").arg(step).arg(step % 2 ? QStringLiteral("on") : QStringLiteral("off")), owner,
                   id, {{QStringLiteral("enabled"), step % 2 == 0}});
        remove(setUp, QStringLiteral("remove after its bypass"), owner, id);
    }

    // The marks at the frames the sink played when their edits were asked for: what the recorder
    // had written then lags that by a varying time, least at the mark that found the most frames for
    // its time (edit_sound_judge::recordingOriginNs). Edits closer together than the recorder's lag
    // are each judged from their own request on.
    static std::vector<Mark> heardAtRequest(std::vector<Mark> marks)
    {
        const std::int64_t originNs = edit_sound_judge::recordingOriginNs(marks);
        for (Mark &mark : marks)
            if (mark.askedNs != 0 && mark.askedNs > originNs)
                mark.frame = std::max(mark.frame, std::size_t((mark.askedNs - originNs) * PulseTestWorld::kRate / 1000000000LL));
        return marks;
    }

    // The recordings up to a second after the last edit.
    struct Heard {
        std::vector<float> recording;
        std::vector<Mark> marks;
        double dryStep = 0.0;
    };
    std::array<Heard, 2> stop()
    {
        QTest::qWait(1000 + 200);
        std::array<Heard, 2> heard;
        for (int slot = 0; slot < 2; ++slot) {
            heard[slot].recording = world.stopRecording(slot);
            served[slot].stop();
            heard[slot].marks = heardAtRequest(marks_[slot]);
            heard[slot].dryStep = edit_sound_judge::largestStep(
                heard[slot].recording, dryEnd_[slot] > std::size_t(PulseTestWorld::kRate) ? dryEnd_[slot] - PulseTestWorld::kRate : 0,
                dryEnd_[slot]);
        }
        wakes.stop();
        serverThreads.stop();
        engineThreads.stop();
        stalls = zolv::testing::hostStalls({&served[0], &served[1]}, wakes, kStallToleranceMs, {&serverThreads, &engineThreads});
        double longest = 0.0;
        for (const HostStall &stall : stalls)
            longest = std::max(longest, stall.lateMs);
        qInfo("%d edits in %.1f s, %d ms apart, the longest reply %lld ms, the outputs' restart %.1f ms; the witnesses (the server's real-time %d/%d, %zu and %zu packets; a thread's real-time %d, "
              "%zu wakes; the kernel's account %d) saw %zu stalls over %.1f ms, the longest %.1f ms",
              int(marks_[0].size()), clock_.elapsed() / 1000.0, spacingMs, longestReplyMs, restartMs, int(served[0].realtime()), int(served[1].realtime()),
              served[0].packets(), served[1].packets(), int(wakes.realtime()), wakes.wakes(),
              int(serverThreads.available() && engineThreads.available()), stalls.size(), kStallToleranceMs, longest);
        return heard;
    }

    // The faults the host's stalls account for taken out of `judgement`.
    std::vector<edit_sound_judge::Excused> excuseHostStalls(edit_sound_judge::Judgement &judgement, const Heard &heard) const
    {
        return edit_sound_judge::excuseHostStalls(
            judgement, heard.marks,
            [this](std::int64_t fromNs, std::int64_t toNs) { return zolv::testing::longestStallMs(stalls, fromNs, toNs); },
            kRecorderLagMs, kStallMarginMs, restartMs);
    }

private:
    std::array<std::vector<Mark>, 2> marks_;
    std::array<std::size_t, 2> dryEnd_{};
    QJsonObject lastDocument_;
    QElapsedTimer clock_;
};

// The table of one recording: a line per row, and the failure text of the failing ones; the faults
// the host's stalls account for are listed and not failed.
QString judgeRecording(const EditRun &run, const char *sink, const EditRun::Heard &heard, QStringList &table)
{
    const double limit = kStepFactor * heard.dryStep;
    edit_sound_judge::Judgement judgement = edit_sound_judge::judge(heard.recording, heard.marks, limit);
    const std::vector<edit_sound_judge::Excused> excused = run.excuseHostStalls(judgement, heard);
    QString failures;
    double longestExcusedStall = 0.0;
    int excusedHoles = 0;
    for (const edit_sound_judge::Excused &fault : excused) {
        longestExcusedStall = std::max(longestExcusedStall, fault.stallMs);
        excusedHoles += fault.fault.zeroFrames > 0 ? 1 : 0;
    }
    table << QStringLiteral("%1: %2 faults the host's stalls account for (%3 holes), in stalls of up to %4 ms")
                 .arg(QString::fromLatin1(sink))
                 .arg(excused.size())
                 .arg(excusedHoles)
                 .arg(longestExcusedStall, 0, 'f', 1);
    for (const edit_sound_judge::Excused &fault : excused) {
        const Mark &mark = heard.marks[fault.fault.mark];
        table << QStringLiteral("  the host's: %1 %2, %3 ms after the request (recording %4 s): %5 in a stall of %6 ms")
                     .arg(mark.row, mark.edit)
                     .arg(edit_sound_judge::framesToMs(fault.fault.frame - mark.frame), 0, 'f', 1)
                     .arg(double(fault.fault.frame) / PulseTestWorld::kRate, 0, 'f', 3)
                     .arg(fault.fault.zeroFrames > 0
                              ? QStringLiteral("%1 ms of zeros").arg(edit_sound_judge::framesToMs(fault.fault.zeroFrames), 0, 'f', 1)
                              : QStringLiteral("a step of %1x the dry tone's").arg(fault.fault.step / heard.dryStep, 0, 'f', 1))
                     .arg(fault.stallMs, 0, 'f', 1);
    }
    // The faults that stay, each with the longest stall the witnesses saw end within a second of it.
    const std::int64_t originNs = edit_sound_judge::recordingOriginNs(heard.marks);
    for (const edit_sound_judge::Fault &fault : judgement.faults) {
        const Mark &mark = heard.marks[fault.mark];
        const std::int64_t atNs = originNs + edit_sound_judge::framesToNs(fault.frame);
        table << QStringLiteral("  not the host's: %1 %2, recording %3 s: %4; the longest stall within %5 ms of it %6 ms, within a second %7 ms")
                     .arg(mark.row, mark.edit)
                     .arg(double(fault.frame) / PulseTestWorld::kRate, 0, 'f', 3)
                     .arg(fault.zeroFrames > 0
                              ? QStringLiteral("%1 ms of zeros").arg(edit_sound_judge::framesToMs(fault.zeroFrames), 0, 'f', 1)
                              : QStringLiteral("a step of %1x the dry tone's").arg(fault.step / heard.dryStep, 0, 'f', 1))
                     .arg(kRecorderLagMs)
                     .arg(zolv::testing::longestStallMs(run.stalls, atNs - kRecorderLagMs * 1000000LL, atNs + kRecorderLagMs * 1000000LL), 0, 'f', 1)
                     .arg(zolv::testing::longestStallMs(run.stalls, atNs - 1000000000LL, atNs + 1000000000LL), 0, 'f', 1);
    }
    table << QStringLiteral("%1: dry tone's largest step %2, limit %3; %4 faults more than a second after any edit")
                 .arg(QString::fromLatin1(sink))
                 .arg(heard.dryStep, 0, 'f', 4)
                 .arg(limit, 0, 'f', 4)
                 .arg(judgement.unattributed);
    for (const auto &[row, summary] : edit_sound_judge::summarise(heard.marks, judgement, heard.dryStep)) {
        QString line = QStringLiteral("  %1: %2 of %3 edits with a fault; largest step %4x the dry tone's")
                           .arg(row)
                           .arg(summary.failingEdits)
                           .arg(summary.edits)
                           .arg(summary.largestAnyStep / heard.dryStep, 0, 'f', 1);
        if (summary.zeroRuns > 0)
            line += QStringLiteral("; %1 runs of zeros, %2-%3 ms long, %4-%5 ms after the request")
                        .arg(summary.zeroRuns)
                        .arg(summary.shortestZerosMs, 0, 'f', 1)
                        .arg(summary.longestZerosMs, 0, 'f', 1)
                        .arg(summary.earliestZerosMs, 0, 'f', 1)
                        .arg(summary.latestZerosMs, 0, 'f', 1);
        if (summary.steps > 0)
            line += QStringLiteral("; %1 steps over the limit, the largest %2 (%3x the dry tone's)")
                        .arg(summary.steps)
                        .arg(summary.largestStep, 0, 'f', 4)
                        .arg(summary.largestStep / heard.dryStep, 0, 'f', 1);
        table << line;
        if (summary.failingEdits > 0)
            failures += QStringLiteral("\n%1 on the %2: %3").arg(row, QString::fromLatin1(sink), summary.firstFaults.join(QStringLiteral("; ")));
    }
    if (heard.dryStep <= 0.0)
        failures += QStringLiteral("\nno dry tone on the %1 before the first edit").arg(QString::fromLatin1(sink));
    return failures;
}

// The whole verdict of a run: the table printed, every failing row named.
QString verdict(EditRun &run, std::array<EditRun::Heard, 2> &heard)
{
    QStringList table;
    QString failures;
    for (int slot = 0; slot < 2; ++slot)
        failures += judgeRecording(run, kSinks[slot].name, heard[slot], table);
    for (const QString &line : table)
        qInfo("%s", qPrintable(line));
    for (const QString &refusal : run.refusals)
        failures += QStringLiteral("\n") + refusal;
    return failures;
}

// A synthetic recording: the tone on both channels, as the sinks play it.
std::vector<float> toneRecording(int frames, float amplitude = 0.2f)
{
    return zolv::testing::stereoSine(kToneHz, amplitude, frames);
}

// The engine's runs are by hand for now, on a quiet machine: ZOLV_EFFECT_EDITS_ON_SERVER=1. On
// PipeWire the speakers still show a hole of 14-16 ms now and then that no witness accounts for.
bool runsByHand()
{
    return qEnvironmentVariableIntValue("ZOLV_EFFECT_EDITS_ON_SERVER") == 1;
}

#define RUN_OR_SKIP(run, seconds)                                                                    \
    if (!runsByHand())                                                                               \
        QSKIP("runs by hand on a quiet machine: ZOLV_EFFECT_EDITS_ON_SERVER=1");                      \
    START_RUN(run, seconds)

#define START_RUN(run, seconds)                                                                      \
    EditRun run;                                                                                     \
    do {                                                                                             \
        QString reason;                                                                              \
        if (!run.world.start(reason))                                                                \
            ZOLV_SKIP_WITHOUT_SERVICE(reason);                                                       \
        reason = run.start(seconds);                                                                 \
        QVERIFY2(reason.isEmpty(), qPrintable(reason));                                              \
        run.readDocument();                                                                          \
    } while (false)

} // namespace

class TestEffectEditsOnServer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY(QFileInfo(QStringLiteral(ZOLV_ENGINE_PATH)).isExecutable()); }
    void init() { ZOLV_SKIP_OUTSIDE_SHARD(); }

    // The judge itself, on recordings made here, with edits at 1 s and 2.5 s: a hole shorter than a
    // millisecond and a step within the limit pass, a millisecond of zeros and a larger step fail,
    // each given to the edit before it; a fault more than a second after an edit is no edit's.
    void theJudgeFindsHolesAndSteps_data()
    {
        QTest::addColumn<int>("zeroFrames");
        QTest::addColumn<double>("stepTimesLimit");
        QTest::addColumn<int>("atMs");
        QTest::addColumn<int>("faults");
        QTest::addColumn<int>("mark");
        QTest::newRow("clean") << 0 << 0.0 << 1300 << 0 << -1;
        QTest::newRow("47 zero frames") << 47 << 0.0 << 1300 << 0 << -1;
        QTest::newRow("48 zero frames") << 48 << 0.0 << 1300 << 1 << 0;
        QTest::newRow("2 ms of zeros after the second edit") << 96 << 0.0 << 2800 << 1 << 1;
        QTest::newRow("step just within") << 0 << 0.95 << 1300 << 0 << -1;
        QTest::newRow("step just over") << 0 << 1.05 << 1300 << 1 << 0;
        QTest::newRow("step just over, after the second edit") << 0 << 1.05 << 3400 << 1 << 1;
        QTest::newRow("hole more than a second after the first edit") << 96 << 0.0 << 2100 << 0 << -1;
    }
    void theJudgeFindsHolesAndSteps()
    {
        QFETCH(int, zeroFrames);
        QFETCH(double, stepTimesLimit);
        QFETCH(int, atMs);
        QFETCH(int, faults);
        QFETCH(int, mark);
        std::vector<float> recording = toneRecording(4 * PulseTestWorld::kRate);
        const double dry = edit_sound_judge::largestStep(recording, 0, PulseTestWorld::kRate);
        // The sine's largest step is A * 2 sin(pi f / rate).
        QVERIFY(std::abs(dry - 0.2 * 2 * std::sin(std::numbers::pi * kToneHz / PulseTestWorld::kRate)) < 1e-4);
        const std::vector<Mark> marks{{QStringLiteral("a"), QStringLiteral("first"), std::size_t(PulseTestWorld::kRate)},
                                      {QStringLiteral("b"), QStringLiteral("second"), std::size_t(PulseTestWorld::kRate) * 5 / 2}};
        // Off the sine's zero crossings, which are exact zeros of a frame.
        const std::size_t at = std::size_t(atMs) * edit_sound_judge::kFramesPerMs + 5;
        for (int frame = 0; frame < zeroFrames; ++frame)
            recording[2 * (at + std::size_t(frame))] = recording[2 * (at + std::size_t(frame)) + 1] = 0.0f;
        if (stepTimesLimit > 0)
            recording[2 * at] = recording[2 * (at - 1)] + float(stepTimesLimit * kStepFactor * dry);
        const edit_sound_judge::Judgement judgement = edit_sound_judge::judge(recording, marks, kStepFactor * dry);
        int found = 0;
        for (const edit_sound_judge::Fault &fault : judgement.faults) {
            QCOMPARE(int(fault.mark), mark);
            if (fault.zeroFrames > 0) {
                QCOMPARE(fault.zeroFrames, std::size_t(zeroFrames));
                QCOMPARE(fault.frame, at);
            }
            // A hole counts as its zeros (its edges may step too, which says nothing more).
            found += zeroFrames >= 48 ? (fault.zeroFrames > 0 ? 1 : 0) : 1;
        }
        QCOMPARE(found, faults);
        QCOMPARE(judgement.unattributed > 0, zeroFrames >= 48 && mark < 0);
        // The largest step after the edit before the planted one is the planted one, within the
        // limit or not; with nothing planted, the sine's own.
        const std::size_t before = atMs < 2500 ? 0 : 1;
        const double planted = stepTimesLimit * kStepFactor * dry;
        QVERIFY2(judgement.largestSteps[before] >= std::max(planted, dry) - 1e-6, qPrintable(QString::number(judgement.largestSteps[before])));
    }

    // The host's stalls on the judge's recordings: a hole at the time of a stall at least as long as
    // it (but for the witnesses' 2 ms grid and the output's restart after running dry), or one that
    // ended within the recorder's lag after it, is the host's, and so are the steps within the stall's
    // length of its edges; a hole longer than that, one far from the stall, or a step alone is not.
    void theJudgeExcusesHostStalls_data()
    {
        QTest::addColumn<int>("holeFrames");
        QTest::addColumn<double>("stallMs");
        QTest::addColumn<int>("stallEndAfterHoleMs"); // from the hole's start
        QTest::addColumn<bool>("stepAlone"); // or after the hole
        QTest::addColumn<bool>("excused");
        // From the hole's end when positive, from its start when negative.
        QTest::addColumn<double>("stepFromHoleMs");
        QTest::addColumn<double>("restartMs");
        QTest::addColumn<bool>("stepKept"); // the hole excused, the step not
        QTest::newRow("2 ms hole in a 12 ms stall") << 96 << 12.0 << 2 << false << true << 0.9 << 0.0 << false;
        QTest::newRow("2 ms hole, the stall seen 40 ms later") << 96 << 12.0 << 42 << false << true << 0.9 << 0.0 << false;
        QTest::newRow("2 ms hole, the stall 40 ms before") << 96 << 12.0 << -40 << false << true << 0.9 << 0.0 << false;
        QTest::newRow("2 ms hole, the stall 200 ms before") << 96 << 12.0 << -200 << false << false << 0.9 << 0.0 << false;
        QTest::newRow("2 ms hole, the stall 200 ms later") << 96 << 12.0 << 200 << false << false << 0.9 << 0.0 << false;
        QTest::newRow("5 ms hole in a 3 ms stall") << 240 << 3.0 << 5 << false << true << 0.9 << 0.0 << false;
        QTest::newRow("6 ms hole in a 3 ms stall") << 288 << 3.0 << 6 << false << false << 0.9 << 0.0 << false;
        QTest::newRow("2 ms hole, no stall") << 96 << 0.0 << 0 << false << false << 0.9 << 0.0 << false;
        QTest::newRow("a step alone in a 12 ms stall") << 0 << 12.0 << 0 << true << false << 0.9 << 0.0 << false;
        QTest::newRow("2 ms hole in a 12 ms stall, a step 0.9 ms after it") << 96 << 12.0 << 2 << true << true << 0.9 << 0.0 << false;
        QTest::newRow("2 ms hole in a 12 ms stall, a step 3 ms before it") << 96 << 12.0 << 2 << true << true << -3.0 << 0.0 << false;
        QTest::newRow("2 ms hole in a 4 ms stall, a step 6 ms after it") << 96 << 4.0 << 2 << true << true << 6.0 << 0.0 << true;
        QTest::newRow("14 ms hole in a 10 ms stall, a 5 ms restart") << 672 << 10.0 << 14 << false << true << 0.9 << 5.0 << false;
        QTest::newRow("18 ms hole in a 10 ms stall, a 5 ms restart") << 864 << 10.0 << 18 << false << false << 0.9 << 5.0 << false;
    }
    void theJudgeExcusesHostStalls()
    {
        QFETCH(int, holeFrames);
        QFETCH(double, stallMs);
        QFETCH(int, stallEndAfterHoleMs);
        QFETCH(bool, stepAlone);
        QFETCH(bool, excused);
        QFETCH(double, stepFromHoleMs);
        QFETCH(double, restartMs);
        QFETCH(bool, stepKept);
        std::vector<float> recording = toneRecording(4 * PulseTestWorld::kRate);
        const double dry = edit_sound_judge::largestStep(recording, 0, PulseTestWorld::kRate);
        // The first edit asked for at 10 s on the monotonic clock, the second 1.5 s later; at the
        // first the recorder was 400 ms behind, at the second it had caught up.
        constexpr std::int64_t kAskedNs = 10'000'000'000;
        const std::vector<Mark> marks{
            {QStringLiteral("a"), QStringLiteral("first"), std::size_t(PulseTestWorld::kRate), kAskedNs + 400'000'000},
            {QStringLiteral("b"), QStringLiteral("second"), std::size_t(PulseTestWorld::kRate) * 5 / 2, kAskedNs + 1'500'000'000}};
        const std::size_t at = 1300 * edit_sound_judge::kFramesPerMs + 5;
        for (int frame = 0; frame < holeFrames; ++frame)
            recording[2 * (at + std::size_t(frame))] = recording[2 * (at + std::size_t(frame)) + 1] = 0.0f;
        // A step alone, or one a little after the hole's end or before its start.
        const std::ptrdiff_t stepOffset = std::ptrdiff_t(std::lround(stepFromHoleMs * double(edit_sound_judge::kFramesPerMs)));
        const std::size_t stepAt = holeFrames == 0 ? at
                                   : stepOffset >= 0 ? at + std::size_t(holeFrames) + std::size_t(stepOffset)
                                                     : at - std::size_t(-stepOffset);
        if (stepAlone)
            recording[2 * stepAt] = recording[2 * (stepAt - 1)] + float(2 * kStepFactor * dry);
        const std::int64_t holeNs = kAskedNs + 300'000'000 + 5 * 1'000'000'000LL / PulseTestWorld::kRate;
        std::vector<HostStall> stalls;
        if (stallMs > 0)
            stalls.push_back({holeNs + std::int64_t(stallEndAfterHoleMs) * 1'000'000, stallMs});
        edit_sound_judge::Judgement judgement = edit_sound_judge::judge(recording, marks, kStepFactor * dry);
        const std::size_t found = judgement.faults.size();
        QVERIFY(found > 0);
        const std::vector<edit_sound_judge::Excused> forgiven = edit_sound_judge::excuseHostStalls(
            judgement, marks,
            [&](std::int64_t fromNs, std::int64_t toNs) { return zolv::testing::longestStallMs(stalls, fromNs, toNs); },
            kRecorderLagMs, kStallMarginMs, restartMs);
        QCOMPARE(forgiven.size() + judgement.faults.size(), found);
        if (stepKept) {
            // The planted step's way up and back down.
            QVERIFY(!judgement.faults.empty());
            for (const edit_sound_judge::Fault &fault : judgement.faults)
                QVERIFY(fault.zeroFrames == 0 && (fault.frame == stepAt || fault.frame == stepAt + 1));
            QVERIFY(!forgiven.empty());
        } else if (excused) {
            QVERIFY(judgement.faults.empty());
            QCOMPARE(forgiven.front().stallMs, stallMs);
        } else {
            QVERIFY(forgiven.empty());
        }
    }

    // The table in the test command, one engine run: every effect type added to the microphone's
    // channel and removed again, one type after another, kDenseSpacingMs apart (each edit judged
    // from its request to the next one's, and every frame within a second of an edit judged),
    // kDenseChannelCycles times; on the send to the monitor mix and on the live mix
    // kDenseOtherOwnerCycles times. On PipeWire (kTwinChannelCycles on the channel) by hand: its
    // sinks show holes and steps that no witness accounts for on a loaded machine with no edit at all.
    void everyTypeAddedAndRemovedInOneRun()
    {
        if (onPipeWire() && !runsByHand())
            QSKIP("on PipeWire by hand on a quiet machine: ZOLV_EFFECT_EDITS_ON_SERVER=1");
        const QStringList types = kModuleTypes + kBuiltinTypes;
        const QList<EditRun::OwnerCycles> owners{
            {{kChannel, QStringLiteral("channel-mic")}, QStringLiteral("the channel"), onPipeWire() ? kTwinChannelCycles : kDenseChannelCycles},
            {{kSend, QStringLiteral("send-mic-monitor")}, QStringLiteral("the send to the monitor mix"), kDenseOtherOwnerCycles},
            {{kMix, QStringLiteral("mix-live")}, QStringLiteral("the live mix"), kDenseOtherOwnerCycles}};
        int edits = 0;
        for (const EditRun::OwnerCycles &owner : owners)
            edits += 2 * owner.cycles * int(types.size());
        START_RUN(run, 10 + edits * kDenseSpacingMs / 1000);
        run.spacingMs = kDenseSpacingMs;
        run.addAndRemoveInterleaved(owners, types);
        std::array<EditRun::Heard, 2> heard = run.stop();
        const QString failures = verdict(run, heard);
        QVERIFY2(failures.isEmpty(), qPrintable(failures));
    }

    // The built-in effects added to and removed from the microphone's channel, on each server.
    void builtinEffectsOnTheChannel()
    {
        RUN_OR_SKIP(run, 200);
        run.addAndRemove({kChannel, QStringLiteral("channel-mic")}, QStringLiteral("the channel"), kBuiltinTypes, kChannelCycles);
        std::array<EditRun::Heard, 2> heard = run.stop();
        const QString failures = verdict(run, heard);
        QVERIFY2(failures.isEmpty(), qPrintable(failures));
    }

    // Every type on the microphone's send to the monitor mix on PulseAudio, and on the live mix on
    // PipeWire, fewer times.
    void effectsOnASendOrAMix()
    {
        RUN_OR_SKIP(run, 200);
        const QStringList types = kModuleTypes + kBuiltinTypes;
        if (onPipeWire())
            run.addAndRemove({kMix, QStringLiteral("mix-live")}, QStringLiteral("the live mix"), types, kOtherOwnerCycles);
        else
            run.addAndRemove({kSend, QStringLiteral("send-mic-monitor")}, QStringLiteral("the send to the monitor mix"), types,
                             kOtherOwnerCycles);
        std::array<EditRun::Heard, 2> heard = run.stop();
        const QString failures = verdict(run, heard);
        QVERIFY2(failures.isEmpty(), qPrintable(failures));
    }

    // The module effects added to and removed from the microphone's channel, on each server.
    void moduleEffectsOnTheChannel()
    {
        RUN_OR_SKIP(run, 150);
        run.addAndRemove({kChannel, QStringLiteral("channel-mic")}, QStringLiteral("the channel"), kModuleTypes, kChannelCycles);
        std::array<EditRun::Heard, 2> heard = run.stop();
        const QString failures = verdict(run, heard);
        QVERIFY2(failures.isEmpty(), qPrintable(failures));
    }

    // The bypass switch, and the controls moved: on the channel every other one on each server, the
    // module ones on the send (PulseAudio) or the mix (PipeWire). Then the judge on the same
    // recording with a hole and a step planted after one of the bypass rows' edits where the
    // witnesses saw no stall: the row that passed fails, naming the planted fault.
    void controlsMoved()
    {
        RUN_OR_SKIP(run, 250);
        const Owner channel{kChannel, QStringLiteral("channel-mic")};
        const Owner send{kSend, QStringLiteral("send-mic-live")};
        const Owner mix{kMix, QStringLiteral("mix-monitor")};
        const int server = onPipeWire() ? 1 : 0;
        run.toggleBypass(channel, QStringLiteral("the channel"), QStringLiteral("oss.compressor"), kControlMoves);
        const QList<ControlMove> moves = controlMoves();
        for (int index = server; index < int(moves.size()); index += 2)
            run.moveControl(channel, QStringLiteral("the channel"), moves[index], kControlMoves);
        for (const ControlMove &move : moves.mid(0, 4)) {
            if (server == 0)
                run.moveControl(send, QStringLiteral("the send to the live mix"), move, kControlMoves / 2);
            else
                run.moveControl(mix, QStringLiteral("the monitor mix"), move, kControlMoves / 2);
        }
        std::array<EditRun::Heard, 2> heard = run.stop();
        const QString failures = verdict(run, heard);

        // The planted faults, 150 ms after a bypass switch from the third on with no stall witnessed
        // within a second around it, on the speakers' recording.
        const QString bypassRow = QStringLiteral("oss.compressor bypass on/off on the channel");
        EditRun::Heard &speakers = heard[0];
        const auto quiet = std::find_if(speakers.marks.begin(), speakers.marks.end(), [&](const Mark &mark) {
            return mark.row == bypassRow && !mark.edit.startsWith(QStringLiteral("bypass #1 "))
                && !mark.edit.startsWith(QStringLiteral("bypass #2 "))
                && zolv::testing::longestStallMs(run.stalls, mark.askedNs - 500'000'000, mark.askedNs + 500'000'000) == 0.0;
        });
        QVERIFY2(quiet != speakers.marks.end(), "a stall of the host's near every bypass switch");
        const std::size_t at = quiet->frame + 150 * edit_sound_judge::kFramesPerMs;
        QVERIFY(at + 200 < speakers.recording.size() / 2);
        const auto plantedFaults = [&](const std::vector<float> &recording) {
            edit_sound_judge::Judgement judgement =
                edit_sound_judge::judge(recording, speakers.marks, kStepFactor * speakers.dryStep);
            run.excuseHostStalls(judgement, speakers);
            int found = 0;
            for (const edit_sound_judge::Fault &fault : judgement.faults)
                found += speakers.marks[fault.mark].row == bypassRow && fault.frame >= at && fault.frame < at + 200 ? 1 : 0;
            return found;
        };
        QCOMPARE(plantedFaults(speakers.recording), 0);
        std::vector<float> holed = speakers.recording;
        std::fill(holed.begin() + std::ptrdiff_t(2 * at), holed.begin() + std::ptrdiff_t(2 * (at + 2 * edit_sound_judge::kFramesPerMs)), 0.0f);
        QVERIFY(plantedFaults(holed) > 0);
        std::vector<float> stepped = speakers.recording;
        stepped[2 * at] = stepped[2 * (at - 1)] + float(1.5 * kStepFactor * speakers.dryStep);
        QVERIFY(plantedFaults(stepped) > 0);

        QVERIFY2(failures.isEmpty(), qPrintable(failures));
    }
};

} // namespace test_effect_edits_on_server

QTEST_GUILESS_MAIN(test_effect_edits_on_server::TestEffectEditsOnServer)
#include "test_effect_edits_on_server.moc"

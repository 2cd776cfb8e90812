#pragma once

// One engine run of the effect-edit table on a private sound server: the ZolvEngine executable
// playing a steady tone through its chains on the speakers (the monitor mix) and the headset (the
// live mix), both recorded while effects are added, removed and moved over the control socket, each
// edit marked in both recordings; the witnesses of the host's stalls beside them; and the verdict
// of the judge (edit_sound_judge.h) on both recordings, the host's stalls and the engine's own
// output skips taken out.

#include "apps/engine/control/control_test_client.h"
#include "apps/engine/session_edits/edit_sound_judge.h"
#include "fixtures/host_stalls.h"
#include "fixtures/pulse_test_world.h"
#include "fixtures/recorded_tone.h"
#include "fixtures/server_engine.h"

#include <QElapsedTimer>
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

namespace effect_edit_run {

using edit_sound_judge::Mark;
using fixture::ServerEngine;
using zolv::testing::HostStall;
using zolv::testing::PulseTestWorld;

inline constexpr double kToneHz = 1000.0;
// -12 dBFS.
inline const float kToneAmplitude = float(std::pow(10.0, -12.0 / 20.0));
// The time from one edit's request to the next one's: a fade lasts 6 ms and an edit is in force
// within about 150 ms.
inline constexpr int kEditSpacingMs = 250;
// The time a chain gets after an effect is added for a control row, before its controls move.
inline constexpr int kSettleMs = 500;
// A step larger than this many times the dry tone's largest one is a click.
inline constexpr double kStepFactor = 4.0;
// The tone's angular frequency, radians a frame.
inline constexpr double kToneOmega = 2.0 * std::numbers::pi * kToneHz / PulseTestWorld::kRate;
// After a control's move, a jump of the tone's level or phase larger than this fraction of the dry
// tone's amplitude is a click (a jump of 1.6 dB up or 1.9 dB down at the dry level); the modules'
// glide of 1 dB a millisecond makes about 0.13 at +6 dB, an unramped +6 dB makeup about 0.8.
inline constexpr double kJumpFraction = 0.2;
// The windows the dry tone's largest step is read in (edit_sound_judge::toneStep): 10 of its
// periods.
inline constexpr std::size_t kToneWindowFrames = std::size_t(10 * PulseTestWorld::kRate / kToneHz);
// The witnesses' grid (2 ms: the server's packets and the test's real-time thread) and the shortest
// stall they report; a sink's queue holds more than that, so a shorter stall makes no hole.
inline constexpr int kWitnessGridUs = 2000;
inline constexpr std::uint32_t kWitnessFragmentFrames = 96;
inline constexpr double kStallToleranceMs = 4.0;
// How far a witnessed stall's length may fall short of the stall itself: the witnesses' grid.
inline constexpr double kStallMarginMs = kWitnessGridUs / 1000.0;
// At most between what the recorder hears and what it has written.
inline constexpr int kRecorderLagMs = 50;

inline const QString kChannel = QStringLiteral("channel");
inline const QString kSend = QStringLiteral("send");
inline const QString kMix = QStringLiteral("mix");

// The two sinks recorded, each in its own recorder slot.
struct Sink {
    const char *name;
    const char *device;
};
inline constexpr Sink kSinks[] = {{"speakers (monitor mix)", "speakers.monitor"}, {"headset (live mix)", "headset.monitor"}};

inline QString text(const QJsonValue &value)
{
    return value.isObject() ? QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact))
                            : value.toVariant().toString();
}

inline std::int64_t monotonicNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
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

// The engine's account in a state of what its outputs skipped or lacked to keep their queues at
// their targets, all outputs together: frames starved, rebuffers, and the trims, prime and settle
// skips of their queues.
inline double outputSkipCount(const QJsonObject &state)
{
    double count = 0.0;
    for (const QJsonValue &output : state.value(QStringLiteral("audioIo")).toObject().value(QStringLiteral("outputs")).toArray())
        for (const char *key : {"starvedFrames", "rebufferCount", "backlogTrimCount", "primeSkipCount", "settleSkipCount",
                                "sharedHardResetCount"})
            count += output.toObject().value(QLatin1StringView(key)).toDouble();
    return count;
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

    // A clip whose tone a sound-effect slot plays in a loop in place of the microphone's, which is
    // then fed silence; empty for the microphone's tone.
    QString clipPath;

    // The failure, empty when the tone plays on both sinks and both are being recorded.
    QString start(int seconds)
    {
        const float microphone = clipPath.isEmpty() ? kToneAmplitude : 0.0f;
        if (!world.startFeeding(QStringLiteral("micfeed"), zolv::testing::stereoSine(kToneHz, microphone, seconds * PulseTestWorld::kRate)))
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
        if (!clipPath.isEmpty()) {
            const QString failure = playClipInALoop();
            if (!failure.isEmpty())
                return failure;
        }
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

    // The clip prepared on a cue of its own and played on a slot in a loop; the failure, or empty.
    QString playClipInALoop()
    {
        // The engine takes no sound-effect command until the audio start has settled.
        if (!ControlTestClient::spinUntil(
                [&] { return ask(QStringLiteral("effectsStop")).value(QStringLiteral("code")) != QJsonValue(QStringLiteral("lifecycle_busy")); },
                20000))
            return QStringLiteral("the engine stays busy after its start");
        constexpr int kCue = 0;
        const QJsonObject prepared = ask(QStringLiteral("effectPrepare"), {{QStringLiteral("id"), kCue}, {QStringLiteral("path"), clipPath}});
        if (!prepared.value(QStringLiteral("ok")).toBool())
            return QStringLiteral("the clip is not prepared: ") + text(prepared);
        const QJsonObject ready = ServerEngine::awaitState(*client, [](const QJsonObject &state) {
            for (const QJsonValue &entry : state.value(QStringLiteral("preparedEffects")).toArray())
                if (entry.toObject().value(QStringLiteral("id")).toInt(-1) == kCue)
                    return entry.toObject().value(QStringLiteral("status")) == QLatin1String("ready");
            return false;
        }, 40000);
        if (ready.isEmpty())
            return QStringLiteral("the clip's cue never became ready");
        const QJsonObject played = ask(QStringLiteral("effect"),
                                       {{QStringLiteral("path"), clipPath}, {QStringLiteral("id"), kCue}, {QStringLiteral("loop"), true}});
        return played.value(QStringLiteral("ok")).toBool() ? QString() : QStringLiteral("the clip does not play: ") + text(played);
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

    // One edit of a row, marked in both recordings as it is asked for (`controlMove`: it moves a
    // control, whose jumps are judged); then the rest of the spacing passes. The reply's document,
    // empty when the edit was refused (which is noted).
    QJsonObject edit(const QString &row, const QString &what, const QString &action, const Owner &owner, QJsonObject args,
                     bool controlMove = false)
    {
        args.insert(QStringLiteral("action"), action);
        args.insert(QStringLiteral("ownerType"), owner.type);
        args.insert(QStringLiteral("ownerId"), owner.id);
        QElapsedTimer spacing;
        spacing.start();
        const std::int64_t askedNs = monotonicNs();
        for (int slot = 0; slot < 2; ++slot)
            marks_[slot].push_back({row, what, world.recordedFrames(slot), askedNs, controlMove});
        const QJsonObject reply = ask(QStringLiteral("sessionEdit"), args);
        outputSkips_.push_back(outputSkipCount(client->lastPassedState()));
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

    void update(const QString &row, const QString &what, const Owner &owner, const QString &id, const QJsonObject &patch,
                bool controlMove = false)
    {
        const QJsonObject document = edit(row, what, QStringLiteral("effect.update"), owner,
                                          {{QStringLiteral("id"), id}, {QStringLiteral("patch"), patch}}, controlMove);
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
                   owner, id, {{QStringLiteral("parameters"), move.values(start, step % 2 == 1)}}, true);
        remove(setUp, QStringLiteral("remove after \"%1\"").arg(move.row), owner, id);
    }

    // The rows of moveControl with one set-up per effect type: the controls of a type that follow
    // one another in `controls` share an effect, added once (the set-up's row), given all their first
    // values in one patch and a while, then each control moved back and forth `moves` times in turn,
    // the others of the effect at their first values; then the effect removed. One effect at a
    // time: none of another type levels what the moved one does.
    void moveControlsByType(const Owner &owner, const QString &ownerName, const QList<ControlMove> &controls, int moves)
    {
        for (qsizetype first = 0; first < controls.size();) {
            const QString type = controls[first].effectType;
            qsizetype end = first;
            while (end < controls.size() && controls[end].effectType == type)
                ++end;
            const QString setUp = QStringLiteral("%1 add/remove for its controls on %2").arg(type, ownerName);
            const QJsonObject added = add(setUp, QStringLiteral("add before its %1 controls").arg(end - first), owner, type);
            if (added.isEmpty())
                return;
            const QString id = added.value(QStringLiteral("id")).toString();
            const QJsonObject start = added.value(QStringLiteral("parameters")).toObject();
            QJsonObject firstValues;
            for (qsizetype index = first; index < end; ++index) {
                const QJsonObject values = controls[index].values(start, false);
                for (auto value = values.begin(); value != values.end(); ++value)
                    firstValues.insert(value.key(), value.value());
            }
            update(setUp, QStringLiteral("first values of its controls"), owner, id, {{QStringLiteral("parameters"), firstValues}});
            QTest::qWait(kSettleMs);
            for (qsizetype index = first; index < end; ++index) {
                const ControlMove &move = controls[index];
                const QString row = QStringLiteral("%1 on %2").arg(move.row, ownerName);
                for (int step = 1; step <= moves; ++step)
                    update(row,
                           QStringLiteral("move #%1 to the %2 value").arg(step).arg(step % 2 ? QStringLiteral("second") : QStringLiteral("first")),
                           owner, id, {{QStringLiteral("parameters"), move.values(start, step % 2 == 1)}}, true);
            }
            remove(setUp, QStringLiteral("remove after its controls"), owner, id);
            first = end;
        }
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
        // The dry tone's amplitude (from its step) and its own largest jump.
        double dryAmplitude = 0.0;
        double dryJump = 0.0;
        // The engine's count of its outputs' skips as each mark's edit was answered.
        std::vector<double> outputSkips;
    };
    std::array<Heard, 2> stop()
    {
        QTest::qWait(1000 + 200);
        std::array<Heard, 2> heard;
        for (int slot = 0; slot < 2; ++slot) {
            heard[slot].recording = world.stopRecording(slot);
            served[slot].stop();
            heard[slot].marks = heardAtRequest(marks_[slot]);
            heard[slot].outputSkips = outputSkips_;
            const std::size_t dryFrom = dryEnd_[slot] > std::size_t(PulseTestWorld::kRate) ? dryEnd_[slot] - PulseTestWorld::kRate : 0;
            heard[slot].dryStep = edit_sound_judge::toneStep(heard[slot].recording, dryFrom, dryEnd_[slot], kToneWindowFrames);
            heard[slot].dryAmplitude = edit_sound_judge::toneAmplitude(heard[slot].dryStep, kToneOmega);
            heard[slot].dryJump = edit_sound_judge::toneJump(heard[slot].recording, dryFrom, dryEnd_[slot], kToneWindowFrames, kToneOmega);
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
    std::vector<double> outputSkips_;
    std::array<std::size_t, 2> dryEnd_{};
    QJsonObject lastDocument_;
    QElapsedTimer clock_;
};

// A fault in a line of the table.
inline QString faultText(const edit_sound_judge::Fault &fault, const EditRun::Heard &heard)
{
    if (fault.zeroFrames > 0)
        return QStringLiteral("%1 ms of zeros").arg(edit_sound_judge::framesToMs(fault.zeroFrames), 0, 'f', 1);
    if (fault.jump > 0.0)
        return QStringLiteral("a jump of %1 of the dry tone's amplitude").arg(fault.jump / heard.dryAmplitude, 0, 'f', 3);
    return QStringLiteral("a step of %1x the dry tone's").arg(fault.step / heard.dryStep, 0, 'f', 1);
}

// The table of one recording: a line per row, and the failure text of the failing ones; the faults
// the host's stalls account for are listed and not failed.
inline QString judgeRecording(const EditRun &run, const char *sink, const EditRun::Heard &heard, QStringList &table)
{
    const double limit = kStepFactor * heard.dryStep;
    const edit_sound_judge::JumpCheck jumps{kToneOmega, kJumpFraction * heard.dryAmplitude};
    edit_sound_judge::Judgement judgement = edit_sound_judge::judge(heard.recording, heard.marks, limit, jumps);
    const std::vector<edit_sound_judge::Excused> excused = run.excuseHostStalls(judgement, heard);
    // The engine's account as old as its last push (a dozen a second): from the edit before to the
    // third after.
    const std::vector<edit_sound_judge::Fault> skipped = edit_sound_judge::excuseOutputSkips(judgement, heard.outputSkips, 1, 3);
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
                     .arg(faultText(fault.fault, heard))
                     .arg(fault.stallMs, 0, 'f', 1);
    }
    int editsBesideSkips = 0;
    for (std::size_t mark = 0; mark < heard.outputSkips.size(); ++mark)
        editsBesideSkips += heard.outputSkips[std::min(heard.outputSkips.size() - 1, mark + 3)] > heard.outputSkips[mark > 0 ? mark - 1 : 0] ? 1 : 0;
    table << QStringLiteral("%1: %2 faults beside skips the engine counted on its outputs (%3 frames and skips over the run, "
                            "beside %4 of %5 edits)")
                 .arg(QString::fromLatin1(sink))
                 .arg(skipped.size())
                 .arg(heard.outputSkips.empty() ? 0.0 : heard.outputSkips.back() - heard.outputSkips.front())
                 .arg(editsBesideSkips)
                 .arg(heard.outputSkips.size());
    for (const edit_sound_judge::Fault &fault : skipped) {
        const Mark &mark = heard.marks[fault.mark];
        table << QStringLiteral("  the output's: %1 %2, %3 ms after the request (recording %4 s): %5")
                     .arg(mark.row, mark.edit)
                     .arg(edit_sound_judge::framesToMs(fault.frame - mark.frame), 0, 'f', 1)
                     .arg(double(fault.frame) / PulseTestWorld::kRate, 0, 'f', 3)
                     .arg(faultText(fault, heard));
    }
    // The faults that stay, each with the longest stall the witnesses saw end within a second of it.
    const std::int64_t originNs = edit_sound_judge::recordingOriginNs(heard.marks);
    for (const edit_sound_judge::Fault &fault : judgement.faults) {
        const Mark &mark = heard.marks[fault.mark];
        const std::int64_t atNs = originNs + edit_sound_judge::framesToNs(fault.frame);
        // Frames of exact zeros on both channels within 5 ms of it (a hole shorter than a millisecond).
        int zeros = 0;
        const std::size_t frames = heard.recording.size() / 2;
        for (std::size_t n = fault.frame > 240 ? fault.frame - 240 : 0; n < std::min(frames, fault.frame + 240); ++n)
            zeros += heard.recording[2 * n] == 0.0f && heard.recording[2 * n + 1] == 0.0f ? 1 : 0;
        table << QStringLiteral("  not the host's: %1 %2, recording %3 s: %4 (%8 frames of zeros within 5 ms); the longest stall within %5 ms of it %6 ms, within a second %7 ms")
                     .arg(mark.row, mark.edit)
                     .arg(double(fault.frame) / PulseTestWorld::kRate, 0, 'f', 3)
                     .arg(faultText(fault, heard))
                     .arg(kRecorderLagMs)
                     .arg(zolv::testing::longestStallMs(run.stalls, atNs - kRecorderLagMs * 1000000LL, atNs + kRecorderLagMs * 1000000LL), 0, 'f', 1)
                     .arg(zolv::testing::longestStallMs(run.stalls, atNs - 1000000000LL, atNs + 1000000000LL), 0, 'f', 1)
                     .arg(zeros);
    }
    table << QStringLiteral("%1: dry tone's largest step %2, limit %3; its amplitude %4, its largest jump %5 (%6 of its amplitude), "
                            "the jumps' limit after a control's move %7 (%8 of it); %9 faults more than a second after any edit")
                 .arg(QString::fromLatin1(sink))
                 .arg(heard.dryStep, 0, 'f', 4)
                 .arg(limit, 0, 'f', 4)
                 .arg(heard.dryAmplitude, 0, 'f', 4)
                 .arg(heard.dryJump, 0, 'g', 3)
                 .arg(heard.dryJump / heard.dryAmplitude, 0, 'g', 3)
                 .arg(jumps.limit, 0, 'f', 4)
                 .arg(kJumpFraction, 0, 'f', 2)
                 .arg(judgement.unattributed);
    for (const auto &[row, summary] : edit_sound_judge::summarise(heard.marks, judgement, heard.dryStep, heard.dryAmplitude)) {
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
        if (summary.largestAnyJump > 0.0)
            line += QStringLiteral("; largest jump %1 of the dry tone's amplitude").arg(summary.largestAnyJump / heard.dryAmplitude, 0, 'f', 3);
        if (summary.jumps > 0)
            line += QStringLiteral("; %1 jumps over the limit, the largest %2 of the dry tone's amplitude")
                        .arg(summary.jumps)
                        .arg(summary.largestJump / heard.dryAmplitude, 0, 'f', 3);
        table << line;
        if (summary.failingEdits > 0)
            failures += QStringLiteral("\n%1 on the %2: %3").arg(row, QString::fromLatin1(sink), summary.firstFaults.join(QStringLiteral("; ")));
    }
    if (heard.dryStep <= 0.0)
        failures += QStringLiteral("\nno dry tone on the %1 before the first edit").arg(QString::fromLatin1(sink));
    return failures;
}

// The whole verdict of a run: the table printed, every failing row named.
inline QString verdict(EditRun &run, std::array<EditRun::Heard, 2> &heard)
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

} // namespace effect_edit_run

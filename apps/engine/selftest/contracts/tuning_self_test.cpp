/*
 * Drives the tuning control of a real Runtime through its whole transaction, from capture and
 * analysis to proposal, apply, undo and cancel, and checks that the session changes only on apply
 * and undo. The steps share one engine and build on each other: document B and proposal P come
 * from the early steps, and the later ones put run state back by hand before they disturb it.
 * Interruptions are then tried one at a time against a result that is otherwise good. The first
 * failed check ends the run with its line and the last recorded error.
 */
#include "apps/engine/selftest/contracts/tuning_self_test.h"

#include "apps/engine/runtime/runtime.h"
#include "apps/engine/selftest/calibration_privacy_contract.h"
#include "apps/engine/selftest/contracts/contract_access.h"
#include "apps/engine/tuning/analysis/tuning_analysis.h"
#include "apps/engine/tuning/control/tuning_control.h"
#include "core/session/document/scene_templates.h"
#include "core/session/document/workspace_template.h"
#include "core/session/document/session_normalisation.h"
#include "core/session/document/session_operations.h"

#include <QJsonArray>
#include <QPromise>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <cmath>
#include <memory>

namespace zolv::engine {

// The tuning control's run state, written directly by the self-test.
class TuningSelfTestAccess
{
public:
    // Most accessors here return references, so assigning through them changes the controller
    // itself; a caller that needs the earlier value must copy it first.
    static QJsonObject &status(TuningControl &tuning) { return tuning.m_status; }
    static QJsonObject &originalDocument(TuningControl &tuning) { return tuning.m_originalDocument; }
    static QJsonObject &proposedDocument(TuningControl &tuning) { return tuning.m_proposedDocument; }
    static SmartTuning::CaptureState &captureState(TuningControl &tuning) { return tuning.m_captureState; }
    static std::shared_ptr<std::atomic<bool>> &analysisCancel(TuningControl &tuning) { return tuning.m_analysisCancel; }

    // The run as `start` leaves it once the capture is armed, without a device.
    static void startRun(TuningControl &tuning, const QJsonObject &original)
    {
        // The values read from the host below are the baseline a finished analysis is held
        // against, so call this once the session and bindings are as the run should find them. It
        // empties the proposal, so a test that needs one sets it afterwards. Status, generations
        // and captured samples stay as they were.
        tuning.m_originalDocument = original;
        tuning.m_proposedDocument = {};
        tuning.m_sourceId = QStringLiteral("source-mic");
        tuning.m_channelId = QStringLiteral("channel-mic");
        tuning.m_sessionRevisionAtStart = tuning.m_host.sessionRevision();
        tuning.m_bindingsAtStart = tuning.m_host.inputBindings();
        tuning.m_audioEpochAtStart = tuning.m_host.audioEpoch();
        tuning.m_calibrationGenerationAtStart = tuning.m_host.calibrationGeneration();
    }
    // A proposal is current while this equals the analysed generation below. Raising it makes a
    // result or a kept proposal from before stale.
    static quint64 &analysisGeneration(TuningControl &tuning) { return tuning.m_analysisGeneration; }
    static quint64 &analysedGeneration(TuningControl &tuning) { return tuning.m_analysedGeneration; }
    static quint64 calibrationGenerationAtStart(TuningControl &tuning) { return tuning.m_calibrationGenerationAtStart; }
    static QFuture<TuningProposalResult> &analysisFuture(TuningControl &tuning) { return tuning.m_analysisFuture; }
};

namespace tuning_self_test {

// Builds interleaved stereo with the same signal on both sides: 96000 frames of a very faint tone
// as the room, then 288000 frames of two mixed sines as the voice. The room peaks at 3e-5, the
// voice at no more than 0.15 * (0.7 + 0.3) = 0.15. It uses no random source, so the figures
// measured from it repeat.
std::vector<float> syntheticVoiceCapture()
{
    constexpr int kFrames = 384000;
    constexpr int kRoomFrames = 96000;
    std::vector<float> frames(std::size_t(kFrames) * 2);
    for (int n = 0; n < kFrames; ++n) {
        const float index = float(n);
        const float value = n < kRoomFrames
            ? 3e-5f * std::sin(0.43f * index)
            : 0.15f * (0.7f * std::sin(0.13f * index) + 0.3f * std::sin(0.81f * index));
        frames[std::size_t(n) * 2] = value;
        frames[std::size_t(n) * 2 + 1] = value;
    }
    return frames;
}

// Silence but for two samples on the second channel, at frames 1 and 4. The first channel stays
// zero, so a waveform built from that channel alone would show nothing. Both values are exact in
// binary and can be compared without a tolerance.
std::vector<float> waveformProbe()
{
    std::vector<float> frames(480 * 2, 0.0f);
    frames[1 * 2 + 1] = -0.125f;
    frames[4 * 2 + 1] = 0.25f;
    return frames;
}

// Fills the document from the singing scene, then edits the microphone channel the way a user
// would. Returns false with the error set when the scene cannot be normalised, the chain is too
// short or an edit is refused.
bool testDocument(QJsonObject &document, QString &error)
{
    if (!session::normalizeSessionDocument(document, session::buildFactorySceneTemplate(QStringLiteral("singing")), error))
        return false;
    QJsonObject channel;
    for (const QJsonValue &value : document.value(QStringLiteral("channels")).toArray()) {
        if (value.toObject().value(QStringLiteral("id")).toString() == QLatin1String("channel-mic"))
            channel = value.toObject();
    }
    // If no channel matched, the channel object is empty, this array has size 0 and the check
    // below reports it.
    const QJsonArray effects = channel.value(QStringLiteral("effects")).toArray();
    if (effects.size() < 3) {
        error = QStringLiteral("channel-mic has no equaliser and compressor");
        return false;
    }
    // Positions matter: checkProposalScope looks for the equaliser at 1 and the compressor at 2 as
    // well.
    const QJsonObject equaliser = effects.at(1).toObject();
    const QJsonObject compressor = effects.at(2).toObject();
    // The patch writes the equaliser's present gains back, so no value changes. What counts is
    // that the edit went through effect.update; the proposal must later leave this effect exactly
    // as it is.
    const QJsonObject eqEdit{
        {QStringLiteral("ownerType"), QStringLiteral("channel")},
        {QStringLiteral("ownerId"), QStringLiteral("channel-mic")},
        {QStringLiteral("id"), equaliser.value(QStringLiteral("id"))},
        {QStringLiteral("patch"),
         QJsonObject{{QStringLiteral("parameters"),
                      QJsonObject{{QStringLiteral("eqDb"),
                                   equaliser.value(QStringLiteral("parameters")).toObject().value(QStringLiteral("eqDb"))}}}}}};
    // Locks two compressor parameters, which checkProposalScope then expects to find unchanged in
    // the proposal.
    const QJsonObject lockEdit{
        {QStringLiteral("ownerType"), QStringLiteral("channel")},
        {QStringLiteral("ownerId"), QStringLiteral("channel-mic")},
        {QStringLiteral("id"), compressor.value(QStringLiteral("id"))},
        {QStringLiteral("patch"),
         QJsonObject{{QStringLiteral("lockedParameterIds"), QJsonArray{QStringLiteral("thresholdDb"), QStringLiteral("ratio")}}}}};
    // The lock is tried only if the equaliser edit succeeded, so the error belongs to the edit
    // that failed.
    return session::applySessionOperation(document, QStringLiteral("effect.update"), eqEdit, error)
        && session::applySessionOperation(document, QStringLiteral("effect.update"), lockEdit, error);
}

} // namespace tuning_self_test

namespace {

using Access = TuningSelfTestAccess;
using namespace tuning_self_test;

// One pass over the transaction. The check methods rely on the engine, document B and the ready
// result that run() prepares, so they cannot be called on their own or before it.
class TuningRun
{
public:
    TuningRun(std::FILE *err, const Material &material)
        : m_err(err)
        , m_capture(material.capture)
        , m_probe(material.probe)
    {
    }

    bool run();

private:
    // Returns false so that a check can report and leave in one statement. The text printed is the
    // last one recorded, which may be empty or come from an earlier step when the failed check
    // records none.
    bool fail(int line)
    {
        std::fprintf(m_err, "smart tuning transaction failed at %d: %s\n", line, m_lastError.toLocal8Bit().constData());
        std::fflush(m_err);
        return false;
    }
    // Records the reply's error on success too, which empties the text when the reply carries
    // none. A reply without an "ok" field counts as a failure.
    bool ok(const QJsonObject &reply)
    {
        m_lastError = reply.value(QStringLiteral("error")).toString();
        return reply.value(QStringLiteral("ok")).toBool();
    }
    bool command(const QString &op, const QJsonObject &args = {}) { return ok(m_tuning->tuningCommand(op, args)); }
    bool sessionIs(const QJsonObject &document) { return ContractAccess::sessionDocument(*m_engine) == document; }
    QString status() { return Access::status(*m_tuning).value(QStringLiteral("status")).toString(); }
    bool holdsSampleStore() { return Access::captureState(*m_tuning).capture != nullptr; }
    // Counts stereo frames, not floats: the capture must hold at least twice this many samples.
    // Nothing is appended when the capture refuses to begin.
    bool beginWithFrames(std::uint64_t frames)
    {
        SmartTuning::CaptureState &capture = Access::captureState(*m_tuning);
        if (!capture.begin())
            return false;
        capture.append(m_capture.data(), frames);
        return true;
    }
    // Writes the flags directly instead of sending commands, so a mute or panic left by an earlier
    // pass is gone without another command acting on the run.
    void clearSafetyMute()
    {
        ContractAccess::micMuted(*m_engine) = false;
        ContractAccess::emergencyMuted(*m_engine) = false;
        ContractAccess::emergencyLatched(*m_engine) = false;
    }
    // Offers a result as if its analysis had just ended. The two generations are those the
    // analysis claims to have started with; a refusal leaves its reason in m_lastError.
    bool accept(const TuningProposalResult &result, quint64 generation, quint64 calibrationGeneration)
    {
        return m_tuning->acceptTuningResult(result, generation, calibrationGeneration, m_lastError);
    }
    bool checkWholeDocumentOwnership();
    bool checkProposalScope();
    bool checkCancelDuringAnalysis();
    bool checkInterruption(int interruption);
    bool checkMuteOrPanic(const QString &startStatus, bool panic);

    std::FILE *m_err;
    QString m_lastError;
    std::unique_ptr<Runtime> m_engine;
    // Not owned: it points into m_engine and is valid only while that engine lives.
    TuningControl *m_tuning = nullptr;
    // This and the probe refer to vectors inside the Material given to the constructor, which must
    // therefore outlive the run.
    const std::vector<float> &m_capture;
    const std::vector<float> &m_probe;
    QJsonObject m_documentB;
    QJsonObject m_proposalP;
    // A successful result carrying proposal P. The interruption checks offer it, so a refusal
    // there comes from the state of the run and not from a bad result.
    TuningProposalResult m_ready;
};

// Returns from the enclosing function, so it fits only members that return bool, not the lambdas
// inside them. The do/while form makes it a single statement that can follow an if or a for
// without braces.
#define TUNING_CHECK(condition)                                                                                        \
    do {                                                                                                               \
        if (!(condition))                                                                                              \
            return fail(__LINE__);                                                                                     \
    } while (false)

bool TuningRun::run()
{
    // The calibration queue the capture reads from.
    TUNING_CHECK(runCalibrationPrivacyContract());
    m_engine = std::make_unique<Runtime>(nullptr, false);
    // The cast gives null if the engine's tuning object is of another type. That is checked first
    // because everything below goes through this pointer.
    m_tuning = dynamic_cast<TuningControl *>(&ContractAccess::tuning(*m_engine));
    TUNING_CHECK(m_tuning != nullptr);

    // The waveform while capturing: appending without a sample store still feeds it.
    Access::status(*m_tuning) = {{QStringLiteral("status"), QStringLiteral("voice")}};
    Access::captureState(*m_tuning).append(m_probe.data(), m_probe.size() / 2);
    {
        const QJsonArray waveform = m_tuning->tuningStatus().value(QStringLiteral("waveform")).toArray();
        TUNING_CHECK(waveform.size() == 64);
        // The last entry holds the lowest and highest sample of the 480 probe frames: -0.125 from
        // frame 1 and 0.25 from frame 4.
        TUNING_CHECK(waveform.last().toArray() == (QJsonArray{-0.125, 0.25}));
    }
    // None while idle.
    Access::status(*m_tuning) = {{QStringLiteral("status"), QStringLiteral("idle")}};
    Access::captureState(*m_tuning).reset();
    TUNING_CHECK(!m_tuning->tuningStatus().contains(QStringLiteral("waveform")));

    QJsonObject document;
    TUNING_CHECK(testDocument(document, m_lastError));
    // This uses engines of its own, so m_engine has not yet received the test document when it
    // returns.
    if (!checkWholeDocumentOwnership())
        return false;

    // Start of a run on the microphone channel over document B.
    TUNING_CHECK(m_engine->applySessionGraph(document, m_lastError));
    // Read back from the engine instead of copied from the local document, because the later
    // comparisons are against the form the engine holds.
    m_documentB = ContractAccess::sessionDocument(*m_engine);
    Access::status(*m_tuning) = {{QStringLiteral("status"), QStringLiteral("voice")}};
    Access::startRun(*m_tuning, m_documentB);
    Access::analysisGeneration(*m_tuning) = 1;

    // A failed capture is refused, the session and the status untouched.
    {
        SmartTuning::CaptureQuality refused;
        refused.noiseDb = -120.0f;
        refused.voiceDb = -120.0f;
        refused.peakDb = -120.0f;
        // A copy, since the refused analysis could otherwise change both sides of the comparison
        // below.
        const QJsonObject statusBefore = Access::status(*m_tuning);
        QString error;
        TUNING_CHECK(!m_tuning->analyseTuningNow(refused, error));
        m_lastError = error;
        // Says that the analysis found no usable voice and the effects stay as they were. The text
        // is compared exactly, so a change of wording must be made here too.
        TUNING_CHECK(error == QStringLiteral("分析无有效人声，保持原效果"));
        TUNING_CHECK(sessionIs(m_documentB));
        TUNING_CHECK(Access::status(*m_tuning) == statusBefore);
    }
    // A claimed capture with no samples behind it: the analysis evaluates the capture itself.
    {
        Access::captureState(*m_tuning).reset();
        SmartTuning::CaptureQuality claimed;
        // Set by hand while the capture state is empty: the analysis could succeed here only by
        // believing this flag.
        claimed.ok = true;
        claimed.code = SmartTuning::CaptureQuality::Incomplete;
        claimed.noiseDb = -60.0f;
        claimed.voiceDb = -22.0f;
        claimed.peakDb = -8.0f;
        claimed.crestDb = 14.0f;
        QString error;
        TUNING_CHECK(!m_tuning->analyseTuningNow(claimed, error));
        m_lastError = error;
        TUNING_CHECK(error == QStringLiteral("没有完整有效的本地音频证据，保持原效果"));
        TUNING_CHECK(sessionIs(m_documentB));
        TUNING_CHECK(Access::proposedDocument(*m_tuning).isEmpty());
    }

    // A real capture is analysed and its proposal taken.
    TUNING_CHECK(beginWithFrames(m_capture.size() / 2));
    const SmartTuning::CaptureQuality quality = Access::captureState(*m_tuning).evaluate();
    // Puts the reason for a refusal into the failure line, since evaluate() returns figures and no
    // text.
    if (!quality.ok)
        m_lastError = SmartTuning::captureRefusalText(quality);
    TUNING_CHECK(quality.ok);
    {
        QString error;
        const bool analysed = m_tuning->analyseTuningNow(quality, error);
        m_lastError = error;
        TUNING_CHECK(analysed);
        // Analysis only prepares a proposal; the session must still be document B until
        // tuningApply.
        TUNING_CHECK(sessionIs(m_documentB));
        m_proposalP = Access::proposedDocument(*m_tuning);
        TUNING_CHECK(!m_proposalP.isEmpty());
        // Equal generations mark the proposal as current. The stale case near the end of this
        // function breaks exactly this equality.
        TUNING_CHECK(Access::analysedGeneration(*m_tuning) == Access::analysisGeneration(*m_tuning));
        // The taken proposal lets the sample store go.
        TUNING_CHECK(!holdsSampleStore());
    }
    {
        const QJsonObject evidence = Access::status(*m_tuning).value(QStringLiteral("sibilanceEvidence")).toObject();
        TUNING_CHECK(evidence.value(QStringLiteral("status")).toString() == QLatin1String("measured_unclassified"));
        TUNING_CHECK(evidence.value(QStringLiteral("classification")).toString()
                     == QLatin1String("unclassified_detector_band"));
        // Compared with a JSON false instead of read through toBool(), because a missing key would
        // also read as false there.
        TUNING_CHECK(evidence.value(QStringLiteral("automaticDeessAmountEnabled")) == QJsonValue(false));
        TUNING_CHECK(evidence.value(QStringLiteral("voiceIntervalIsSpeechClassifier")) == QJsonValue(false));
        // The two counts split the whole capture: 96000 + 288000 = 384000 frames, as
        // syntheticVoiceCapture lays them out. Other material passed in must give the same split.
        TUNING_CHECK(evidence.value(QStringLiteral("environmentFrames")).toDouble() == 96000.0);
        TUNING_CHECK(evidence.value(QStringLiteral("voiceIntervalFrames")).toDouble() == 288000.0);
        // The same evidence has to appear in the tuning status and in the engine's full state
        // snapshot, not just in the stored status.
        TUNING_CHECK(m_tuning->tuningStatus().value(QStringLiteral("sibilanceEvidence")).toObject() == evidence);
        TUNING_CHECK(m_engine->buildStateSnapshot()
                         .value(QStringLiteral("tuning"))
                         .toObject()
                         .value(QStringLiteral("sibilanceEvidence"))
                         .toObject()
                         == evidence);
    }
    if (!checkProposalScope())
        return false;
    m_ready.ok = true;
    m_ready.proposal = m_proposalP;
    m_ready.report = {{QStringLiteral("status"), QStringLiteral("ready")}};
    TUNING_CHECK(status() == QLatin1String("ready"));

    // Apply refused while the bindings or the revision moved, then apply, undo and cancel.
    QJsonArray &bindings = ContractAccess::inputBindings(*m_engine);
    // The reference above is the engine's live array, so this copy is what makes it possible to
    // put the bindings back.
    const QJsonArray savedBindings = bindings;
    std::uint64_t &revision = ContractAccess::sessionRevision(*m_engine);
    bindings.append(QJsonObject{{QStringLiteral("sourceId"), QStringLiteral("changed-device")}});
    TUNING_CHECK(!command(QStringLiteral("tuningApply")));
    TUNING_CHECK(sessionIs(m_documentB));
    // Restored before the revision is moved, so that the next refusal has a single cause.
    bindings = savedBindings;
    ++revision;
    TUNING_CHECK(!command(QStringLiteral("tuningApply")));
    --revision;
    // Succeeds with the same proposal once both values are back, which shows that the two refusals
    // neither consumed nor dropped it.
    TUNING_CHECK(command(QStringLiteral("tuningApply")));
    TUNING_CHECK(status() == QLatin1String("applied"));
    {
        // The proposal is normalised first because the session in force is compared in its
        // normalised form.
        QJsonObject expected;
        TUNING_CHECK(session::normalizeSessionDocument(expected, m_proposalP, m_lastError));
        TUNING_CHECK(sessionIs(expected));
    }
    TUNING_CHECK(command(QStringLiteral("tuningUndo")));
    TUNING_CHECK(sessionIs(m_documentB));
    TUNING_CHECK(command(QStringLiteral("tuningCancel")));
    TUNING_CHECK(Access::proposedDocument(*m_tuning).isEmpty() && Access::originalDocument(*m_tuning).isEmpty());
    // The session graph re-applied document B: the checks below compare with what is in force.
    m_documentB = ContractAccess::sessionDocument(*m_engine);

    // An audio stop drops a ready proposal.
    Access::status(*m_tuning) = {{QStringLiteral("status"), QStringLiteral("ready")}};
    // Put back by hand, as the cancel above emptied it; otherwise the check after the stop would
    // pass without proving anything.
    Access::proposedDocument(*m_tuning) = m_proposalP;
    ContractAccess::stopAudio(*m_engine);
    TUNING_CHECK(status() == QLatin1String("failed"));
    TUNING_CHECK(Access::proposedDocument(*m_tuning).isEmpty());

    // Late results after an interruption are refused.
    for (int interruption = 1; interruption <= 5; ++interruption) {
        if (!checkInterruption(interruption))
            return false;
    }
    // A microphone mute or a panic ends a capture and a ready proposal.
    for (const char *startStatus : {"voice", "ready"}) {
        // Gives four passes: mute and panic, each during a capture and with a proposal ready.
        for (const bool panic : {false, true}) {
            if (!checkMuteOrPanic(QLatin1String(startStatus), panic))
                return false;
        }
    }

    // A mute while applied only raises the generation: after undo the kept proposal is stale.
    clearSafetyMute();
    Access::status(*m_tuning) = {{QStringLiteral("status"), QStringLiteral("applied")}};
    Access::startRun(*m_tuning, m_documentB);
    Access::proposedDocument(*m_tuning) = m_proposalP;
    // Makes the proposal current before the mute, so that the raised generation is what turns it
    // stale. If both stood at 7, the mute would move the analysis generation past 7 and leave this
    // one at 7.
    Access::analysedGeneration(*m_tuning) = Access::analysisGeneration(*m_tuning);
    TUNING_CHECK(ok(m_engine->executeCommand(QStringLiteral("set"), {{QStringLiteral("path"), QStringLiteral("micMuted")},
                                                                      {QStringLiteral("value"), true}})));
    // Lifts the mute again, so the refused apply below is not tried while the microphone is still
    // muted.
    TUNING_CHECK(ok(m_engine->executeCommand(QStringLiteral("set"), {{QStringLiteral("path"), QStringLiteral("micMuted")},
                                                                      {QStringLiteral("value"), false}})));
    TUNING_CHECK(status() == QLatin1String("applied"));
    TUNING_CHECK(command(QStringLiteral("tuningUndo")));
    TUNING_CHECK(!command(QStringLiteral("tuningApply")));
    TUNING_CHECK(sessionIs(m_documentB));
    TUNING_CHECK(command(QStringLiteral("tuningCancel")));
    return checkCancelDuringAnalysis();
}

// A whole document from a preset drops the equaliser's ownership record; a session commit keeps it
// only on an entry equal to the one in force.
bool TuningRun::checkWholeDocumentOwnership()
{
    // The microphone channel's equaliser, wherever the scene places it in the chain.
    const auto micEqualiser = [](const QJsonObject &document) {
        for (const QJsonValue &channel : document.value(QStringLiteral("channels")).toArray()) {
            if (channel.toObject().value(QStringLiteral("id")).toString() != QLatin1String("channel-mic"))
                continue;
            for (const QJsonValue &effect : channel.toObject().value(QStringLiteral("effects")).toArray()) {
                if (effect.toObject().value(QStringLiteral("type")).toString() == QLatin1String("free.equalizer8"))
                    return effect.toObject();
            }
        }
        // An empty object stands for "not found"; asking it for a key gives false.
        return QJsonObject();
    };
    QJsonObject chat;
    TUNING_CHECK(session::normalizeSessionDocument(chat, session::buildFactorySceneTemplate(QStringLiteral("chat")),
                                                   m_lastError));
    // Proves that the incoming document carries the record, so its absence after an operation
    // means the operation dropped it.
    TUNING_CHECK(micEqualiser(chat).contains(QStringLiteral("eqOwnership")));
    QJsonObject workspace;
    TUNING_CHECK(session::normalizeSessionDocument(workspace, session::buildWorkspaceTemplate(), m_lastError));
    // Each operation over the workspace scene; the session commit also over the chat scene itself.
    struct Case {
        const char *op;
        bool overChat;
        bool kept;
    };
    // In the last row the engine already holds the chat scene and the commit brings the same
    // scene, so the equaliser entries are equal and the record stays. In the third row the
    // workspace scene is in force, and the same commit loses it. A preset loses it over either
    // scene.
    for (const Case &row : {Case{"preset", false, false}, Case{"preset", true, false},
                            Case{"sessionCommit", false, false}, Case{"sessionCommit", true, true}}) {
        // A new engine for each row, so no row starts from the session the previous one left.
        auto engine = std::make_unique<Runtime>(nullptr, false);
        TUNING_CHECK(engine->applySessionGraph(row.overChat ? chat : workspace, m_lastError));
        const QString op = QLatin1String(row.op);
        // The two operations take the same chat document under different field names.
        const QJsonObject args = op == QLatin1String("preset")
            ? QJsonObject{{QStringLiteral("version"), 5}, {QStringLiteral("session"), chat}}
            : QJsonObject{{QStringLiteral("schemaVersion"), 5}, {QStringLiteral("document"), chat}};
        TUNING_CHECK(ok(engine->executeCommand(op, args)));
        TUNING_CHECK(micEqualiser(ContractAccess::sessionDocument(*engine)).contains(QStringLiteral("eqOwnership"))
                     == row.kept);
    }
    return true;
}

// A proposal leaves the user's equaliser, the de-esser, the reverb, the compressor's locked
// parameters and everything outside the chain as they were.
bool TuningRun::checkProposalScope()
{
    const auto micChain = [](const QJsonObject &document) {
        for (const QJsonValue &channel : document.value(QStringLiteral("channels")).toArray()) {
            if (channel.toObject().value(QStringLiteral("id")).toString() == QLatin1String("channel-mic"))
                return channel.toObject().value(QStringLiteral("effects")).toArray();
        }
        return QJsonArray();
    };
    const QJsonArray before = micChain(m_documentB);
    const QJsonArray after = micChain(m_proposalP);
    // The sizes are settled before the chains are compared by position. A missing microphone
    // channel gives an empty chain and fails here.
    TUNING_CHECK(before.size() == 5 && after.size() == before.size());
    // Position 0 is left out because the proposal may change it; the compressor at 2 is compared
    // by parameter below.
    for (const int index : {1, 3, 4})
        TUNING_CHECK(after.at(index) == before.at(index));
    const QJsonObject compressorBefore = before.at(2).toObject().value(QStringLiteral("parameters")).toObject();
    const QJsonObject compressorAfter = after.at(2).toObject().value(QStringLiteral("parameters")).toObject();
    for (const char *locked : {"thresholdDb", "ratio"}) {
        // Needed before the comparison: a parameter missing on both sides would compare as equal.
        TUNING_CHECK(compressorAfter.contains(QLatin1String(locked)));
        TUNING_CHECK(compressorAfter.value(QLatin1String(locked)) == compressorBefore.value(QLatin1String(locked)));
    }
    for (const char *key : {"sends", "mixes", "sources"})
        TUNING_CHECK(m_proposalP.value(QLatin1String(key)) == m_documentB.value(QLatin1String(key)));
    return true;
}

// A cancel while the analysis runs releases the engine's samples at once; the task drops its copy
// before it reports, and its cancelled result changes nothing.
bool TuningRun::checkCancelDuringAnalysis()
{
    Access::status(*m_tuning) = {{QStringLiteral("status"), QStringLiteral("voice")},
                                 {QStringLiteral("phase"), QStringLiteral("processing")}};
    Access::startRun(*m_tuning, m_documentB);
    TUNING_CHECK(beginWithFrames(kBlockFrames));
    // Watches the sample store without keeping it alive, so expired() tells when the last owner
    // has let go.
    const std::weak_ptr<SmartTuning::Capture> samples = Access::captureState(*m_tuning).capture;
    Access::analysisCancel(*m_tuning) = std::make_shared<std::atomic<bool>>(false);
    // Holds the task back until the cancel has been sent, so the order of the two does not depend
    // on thread timing.
    auto gate = std::make_shared<std::atomic<bool>>(false);
    // The captures are made here, on the calling thread, before the cancel empties the engine's
    // capture state. The task thus has its own share of the samples, and its cancel flag is built
    // from the one the engine holds.
    QFuture<TuningProposalResult> task = QtConcurrent::run(
        QThreadPool::globalInstance(),
        [capture = Access::captureState(*m_tuning), cancel = TuningCancelFlag(Access::analysisCancel(*m_tuning)), gate,
         document = m_documentB]() mutable {
            while (!gate->load())
                QThread::yieldCurrentThread();
            TuningProposalResult result;
            runTuningAnalysis(result, document, QStringLiteral("channel-mic"), QStringLiteral("source-mic"), 1, capture,
                              cancel, QString());
            // Done before returning, so that once the result can be read the task no longer holds
            // the samples. The lambda is mutable for this line.
            capture.reset();
            return result;
        });
    // Lets the control see this task as its own running analysis when the cancel arrives.
    Access::analysisFuture(*m_tuning) = task;
    // However the checks below end, the task is let go and waited for.
    struct Release {
        // Covers the early returns of the checks below. With the gate still closed, the task would
        // keep a thread of the global pool spinning without end.
        std::shared_ptr<std::atomic<bool>> gate;
        QFuture<TuningProposalResult> task;
        ~Release()
        {
            gate->store(true);
            task.waitForFinished();
        }
    } release{gate, task};

    TUNING_CHECK(command(QStringLiteral("tuningCancel")));
    TUNING_CHECK(!holdsSampleStore());
    // The engine has let go, yet the store still lives through the task's copy, as the task is
    // waiting at the gate.
    TUNING_CHECK(!samples.expired());
    gate->store(true);
    // Blocks until the task has finished; the gate must be open by now.
    const TuningProposalResult result = task.result();
    m_lastError = result.error;
    TUNING_CHECK(!result.ok);
    // Says that the analysis was cancelled, which shows that the engine's cancel reached the flag
    // the task holds.
    TUNING_CHECK(result.error == QStringLiteral("分析已取消"));
    {
        // Builds a future that is finished and cancelled but holds no result, and gives it to the
        // control in place of the real one. pollTuning below must cope with that without changing
        // anything.
        QPromise<TuningProposalResult> cancelled;
        cancelled.start();
        cancelled.future().cancel();
        cancelled.finish();
        Access::analysisFuture(*m_tuning) = cancelled.future();
    }
    // Drops the two remaining local handles to the task, so neither can be what keeps the samples
    // alive. The destructor's wait then returns at once, since an empty future counts as finished.
    release.task = {};
    task = {};
    TUNING_CHECK(samples.expired());
    m_tuning->pollTuning();
    TUNING_CHECK(status() == QLatin1String("idle"));
    TUNING_CHECK(Access::proposedDocument(*m_tuning).isEmpty());
    return true;
}

bool TuningRun::checkInterruption(int interruption)
{
    Access::status(*m_tuning) = {{QStringLiteral("status"), QStringLiteral("voice")},
                                 {QStringLiteral("phase"), QStringLiteral("processing")}};
    Access::startRun(*m_tuning, m_documentB);
    Access::analysisCancel(*m_tuning) = std::make_shared<std::atomic<bool>>(false);
    TUNING_CHECK(beginWithFrames(kBlockFrames));
    // Taken before the interruption, as an analysis already under way would have it.
    const quint64 generation = Access::analysisGeneration(*m_tuning);
    // A local copy: the default case changes only the number passed to accept(), not the control's
    // own record.
    quint64 calibrationGeneration = Access::calibrationGenerationAtStart(*m_tuning);
    QJsonArray &bindings = ContractAccess::inputBindings(*m_engine);
    const QJsonArray savedBindings = bindings;
    std::uint64_t &revision = ContractAccess::sessionRevision(*m_engine);
    const std::uint64_t savedRevision = revision;
    // Each pass disturbs one thing after startRun recorded the baseline: the revision, the
    // bindings, a cancel, an audio stop, or a calibration generation one higher than at the start.
    switch (interruption) {
    case 1:
        ++revision;
        break;
    case 2:
        bindings.append(QJsonObject{{QStringLiteral("sourceId"), QStringLiteral("rebound-input")}});
        break;
    case 3:
        m_tuning->cancelTuning();
        break;
    case 4:
        ContractAccess::stopAudio(*m_engine);
        break;
    default:
        ++calibrationGeneration;
        break;
    }
    TUNING_CHECK(!accept(m_ready, generation, calibrationGeneration));
    // The shared refusal text, saying that the device, bindings or parameters changed during the
    // analysis and the effects stay as they were.
    TUNING_CHECK(m_lastError == QStringLiteral("分析期间设备、绑定或参数已改变，保持原效果"));
    TUNING_CHECK(Access::proposedDocument(*m_tuning).isEmpty());
    TUNING_CHECK(sessionIs(m_documentB));
    // Puts the engine back for the next pass, which would otherwise record the disturbed values as
    // its baseline.
    revision = savedRevision;
    bindings = savedBindings;
    // Ends the run in the cases that did not cancel it themselves, so its samples are released
    // before the next pass.
    m_tuning->cancelTuning();
    TUNING_CHECK(!holdsSampleStore());
    return true;
}

bool TuningRun::checkMuteOrPanic(const QString &startStatus, bool panic)
{
    // An earlier pass may have left the microphone muted or a panic latched, and this one has to
    // start without either.
    clearSafetyMute();
    Access::status(*m_tuning) = {{QStringLiteral("status"), startStatus}};
    Access::startRun(*m_tuning, m_documentB);
    TUNING_CHECK(beginWithFrames(kBlockFrames));
    const quint64 generation = Access::analysisGeneration(*m_tuning);
    const QJsonObject reply = panic ? m_engine->executeCommand(QStringLiteral("panic"), {})
                                    : m_engine->executeCommand(QStringLiteral("set"),
                                                               {{QStringLiteral("path"), QStringLiteral("micMuted")},
                                                                {QStringLiteral("value"), true}});
    TUNING_CHECK(ok(reply));
    TUNING_CHECK(!holdsSampleStore());
    // The mute or panic must move the generation on, or a result from the analysis before it could
    // still be taken.
    TUNING_CHECK(Access::analysisGeneration(*m_tuning) != generation);
    TUNING_CHECK(status() == QLatin1String("failed"));
    // The calibration generation is the one recorded at the start, which leaves the analysis
    // generation as the outdated argument.
    TUNING_CHECK(!accept(m_ready, generation, Access::calibrationGenerationAtStart(*m_tuning)));
    TUNING_CHECK(sessionIs(m_documentB));
    return true;
}

#undef TUNING_CHECK

} // namespace

bool runTuningSelfTest(std::FILE *err)
{
    // The temporary lives until the call returns, which is long enough for the references
    // TuningRun keeps to it.
    return runTuningSelfTest(err, Material{});
}

bool runTuningSelfTest(std::FILE *err, const Material &material)
{
    // The run and its engine are local, so both are gone by the time the caller gets the result.
    TuningRun run(err, material);
    return run.run();
}

} // namespace zolv::engine

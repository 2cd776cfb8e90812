// Backend: the engine's audio safety record, the audio gate and the audio request in flight.

#include "apps/desktop/backend/backend.h"

#include "apps/desktop/backend/wire/plain_variant.h"
#include "apps/desktop/backend/wire/wire_values.h"

#include <QJsonArray>

namespace zolv::desktop {

namespace {

// The engine reasons a record may carry. acceptAudioSafety refuses the whole record on any other
// text, so a new engine reason has to be added here before records carrying it can pass.
const QStringList &reasonSet()
{
    static const QStringList reasons{QStringLiteral("user_panic"), QStringLiteral("fault"),    QStringLiteral("stopped"),
                                     QStringLiteral("preparing"),  QStringLiteral("stopping"), QStringLiteral("owner_lost"),
                                     QStringLiteral("native_unconfirmed"), QStringLiteral("unsupported")};
    return reasons;
}

// Strict test: a missing field, null, the number 1 or the text "true" all count as not true,
// because QJsonValue compares the type as well.
bool isTrue(const QJsonValue &value)
{
    return value == QJsonValue(true);
}

// Absence is accepted, but an explicit null is not: it is a present value of another type.
bool isFalseOrMissing(const QJsonValue &value)
{
    return value.isUndefined() || value == QJsonValue(false);
}

// Rules out only the exact text 0, so it relies on isCanonicalDecimal to refuse other spellings of
// zero, such as 00.
bool isCanonicalNonZero(const QJsonValue &value)
{
    return isCanonicalDecimal(value) && value.toString() != QLatin1String("0");
}

} // namespace

// Without a held record this gives an empty object, so lookups on it yield undefined values rather
// than failing.
QJsonObject Backend::heldAudioSafety() const
{
    return m_lastStateDocument.value(QStringLiteral("audioSafety")).toObject();
}

// An unreadable epoch also comes back as 0. Checks that must tell the two apart read the field
// themselves, as checkAudioCommand does.
quint32 Backend::currentFaultEpoch() const
{
    quint32 epoch = 0;
    return readUnsigned32(heldAudioSafety().value(QStringLiteral("faultEpoch")), &epoch) ? epoch : 0;
}

QVariantMap Backend::audioSafety() const
{
    return m_engineState.value(QStringLiteral("audioSafety")).toMap();
}

// Judges a record without storing it. False with *malformed set means the data itself is unusable;
// false with it cleared means a well-formed record that belongs to another engine or owner, or is
// older than the held one. The pointer is written unconditionally, so it must not be null.
bool Backend::acceptAudioSafety(const QJsonObject &document, bool *malformed) const
{
    *malformed = true;
    const QJsonValue safetyValue = document.value(QStringLiteral("audioSafety"));
    if (!safetyValue.isObject())
        return false;
    const QJsonObject safety = safetyValue.toObject();
    const QJsonValue instance = safety.value(QStringLiteral("engineInstance"));
    if (!instance.isString() || !isEngineInstanceText(instance.toString()))
        return false;
    if (!isCanonicalNonZero(safety.value(QStringLiteral("ownerGeneration"))))
        return false;
    // Runs before the remaining fields are checked, so a record from another engine or owner is
    // reported as foreign even if the rest of it is bad. Nothing is compared while no instance is
    // bound.
    if (!m_boundEngineInstance.isEmpty()
        && (instance.toString() != m_boundEngineInstance
            || safety.value(QStringLiteral("ownerGeneration")).toString() != m_boundOwnerGeneration)) {
        *malformed = false;
        return false;
    }
    // toBool would quietly read a missing flag as false, so the type of each flag is checked
    // before its value is used.
    for (const char *key : {"pendingOperation", "cleanupPending", "effectiveSilent", "userPanic", "faultLatched", "restartRequired"}) {
        if (!safety.value(QLatin1String(key)).isBool())
            return false;
    }
    quint32 faultEpoch = 0;
    if (!isCanonicalDecimal(safety.value(QStringLiteral("generation"))) || !isCanonicalDecimal(safety.value(QStringLiteral("gateToken")))
        || !readUnsigned32(safety.value(QStringLiteral("faultEpoch")), &faultEpoch) || !safety.value(QStringLiteral("reasons")).isArray())
        return false;
    QStringList reasons;
    for (const QJsonValue &reason : safety.value(QStringLiteral("reasons")).toArray()) {
        // A repeated reason is refused just like an unknown one. An empty list passes here.
        if (!reason.isString() || !reasonSet().contains(reason.toString()) || reasons.contains(reason.toString()))
            return false;
        reasons.append(reason.toString());
    }
    const bool faultLatched = safety.value(QStringLiteral("faultLatched")).toBool();
    // The flags must agree with the reasons. With only "stopped" listed, effectiveSilent must be
    // true and both userPanic and faultLatched false; with an empty list all three must be false.
    // A latched fault also needs a non-zero epoch.
    if (safety.value(QStringLiteral("effectiveSilent")).toBool() != !reasons.isEmpty()
        || safety.value(QStringLiteral("userPanic")).toBool() != reasons.contains(QStringLiteral("user_panic"))
        || faultLatched != reasons.contains(QStringLiteral("fault")) || (faultLatched && faultEpoch == 0))
        return false;
    // Once the identity is bound, the held record is the baseline. If its own counters cannot be
    // read, no order can be established and the new record counts as malformed.
    if (m_identityBound) {
        const QJsonObject held = heldAudioSafety();
        quint32 heldEpoch = 0;
        const QJsonValue heldGeneration = held.value(QStringLiteral("generation"));
        const QJsonValue heldGate = held.value(QStringLiteral("gateToken"));
        if (!isCanonicalDecimal(heldGeneration) || !isCanonicalDecimal(heldGate)
            || !readUnsigned32(held.value(QStringLiteral("faultEpoch")), &heldEpoch))
            return false;
        *malformed = false;
        // Each counter is compared on its own and none may go back. With generation 12 and gate 40
        // held, 13 and 39 is refused, while an exact repeat of 12 and 40 with the same epoch is
        // accepted.
        if (compareCanonicalDecimal(safety.value(QStringLiteral("generation")).toString(), heldGeneration.toString()) < 0
            || compareCanonicalDecimal(safety.value(QStringLiteral("gateToken")).toString(), heldGate.toString()) < 0
            || faultEpoch < heldEpoch)
            return false;
        return true;
    }
    *malformed = false;
    return true;
}

// Withdraws readiness, which turns audioMutationsEnabled off. The last held document is not
// replaced here, so heldAudioSafety still returns the earlier record.
void Backend::onMalformedAudioSafety()
{
    m_stateReady = false;
    recordConnectionPhase();
    discardPendingValues(true);
    m_shownState = m_engineState;
    setError(tr("音频安全状态缺失或无效，当前状态尚未确认。"));
    publishState();
}

// False while the state is not ready means unknown, not idle. Callers therefore test m_stateReady
// separately.
bool Backend::engineSafetyPending() const
{
    if (!m_stateReady)
        return false;
    const QJsonObject safety = heldAudioSafety();
    return safety.value(QStringLiteral("pendingOperation")).toBool() || safety.value(QStringLiteral("cleanupPending")).toBool();
}

bool Backend::audioPending() const
{
    if (engineSafetyPending())
        return true;
    // A commandId of 0 marks an empty slot, and a request from an earlier connection is ignored.
    // The failed flag is not consulted, so a request whose answer was unusable still counts as
    // pending.
    if (m_pendingAudioRequest.commandId != 0 && m_pendingAudioRequest.connectionGeneration == m_connectionGeneration)
        return true;
    // Stops and panics count too, so a start or resume is refused while one of them is still
    // listed.
    for (const PendingEngineCommand &pending : m_pendingCommands) {
        if (pending.op == QLatin1String("start") || pending.op == QLatin1String("audioRecover") || pending.op == QLatin1String("resume")
            || pending.op == QLatin1String("stop") || pending.op == QLatin1String("panic") || pending.op == QLatin1String("shutdown"))
            return true;
    }
    return false;
}

bool Backend::audioMutationsEnabled() const
{
    return !m_exiting && connected() && m_stateReady && !audioPending();
}

// A missing faultLatched keeps recovery off, since isTrue needs a real true.
bool Backend::audioRecoverEnabled() const
{
    const QJsonObject safety = heldAudioSafety();
    return audioMutationsEnabled() && isTrue(safety.value(QStringLiteral("faultLatched")))
        && !safety.value(QStringLiteral("restartRequired")).toBool();
}

// With connectionRequired false, a disconnected caller passes as long as nothing is pending. Once
// connected, the state must be ready whatever the argument says.
bool Backend::requireAudioMutation(bool connectionRequired)
{
    const QString notReady = tr("当前音频状态尚未就绪。请停止音频或等待确认；不会自动重试。");
    if (audioPending() || (connectionRequired && !connected())) {
        setError(notReady);
        return false;
    }
    if (!connected())
        return true;
    if (!m_stateReady) {
        setError(notReady);
        return false;
    }
    return true;
}

// Only audioRecover, start and resume are checked. Other operations, stop and panic among them,
// pass even while audio is pending.
bool Backend::checkAudioCommand(const QString &op, const QVariantMap &args)
{
    const QJsonObject safety = heldAudioSafety();
    if (op == QLatin1String("audioRecover")) {
        QStringList keys = args.keys();
        keys.sort();
        // The key set must match exactly: the epoch alone or the epoch with startup. Any extra key
        // refuses the command.
        const bool keysMatch = keys == QStringList{QStringLiteral("expectedFaultEpoch")}
            || keys == QStringList{QStringLiteral("expectedFaultEpoch"), QStringLiteral("startup")};
        const bool startupIsObject = !args.contains(QStringLiteral("startup"))
            || QJsonValue::fromVariant(toPlainVariant(args.value(QStringLiteral("startup")))).isObject();
        quint32 expected = 0;
        quint32 current = 0;
        // Ties the recovery to the fault the caller saw: a request made for epoch 3 is refused
        // once the held record shows 4.
        const bool epochsMatch = keysMatch && readUnsigned32(args.value(QStringLiteral("expectedFaultEpoch")), &expected)
            && readUnsigned32(safety.value(QStringLiteral("faultEpoch")), &current) && expected == current;
        if (!audioRecoverEnabled() || !keysMatch || !startupIsObject || !epochsMatch) {
            setError(tr("恢复音频需要当前控制连接、准确故障状态与有效设备选择。"));
            return false;
        }
        return true;
    }
    if (op == QLatin1String("start") || op == QLatin1String("resume")) {
        if (!requireAudioMutation(true))
            return false;
        if (safety.value(QStringLiteral("restartRequired")).toBool() || safety.value(QStringLiteral("faultLatched")).toBool()) {
            setError(tr("音频因故障或需要重启而保持静音。请重启引擎后再启动音频。"));
            return false;
        }
    }
    return true;
}

// The acknowledgement, the identity stored for this command and the current binding must all
// agree. An id without a stored identity never matches.
bool Backend::acknowledgementMatchesIdentity(quint64 id, const QJsonObject &ack) const
{
    const auto identity = m_commandIdentities.constFind(id);
    if (identity == m_commandIdentities.cend())
        return false;
    if (ack.value(QStringLiteral("engineInstance")) != QJsonValue(identity->engineInstance)
        || ack.value(QStringLiteral("ownerGeneration")) != QJsonValue(identity->ownerGeneration)
        || identity->engineInstance != m_boundEngineInstance || identity->ownerGeneration != m_boundOwnerGeneration)
        return false;
    quint32 epoch = 0;
    quint32 current = 0;
    // The held epoch must match as well: if command and answer both say 2 but the state has
    // reached 3, the answer no longer applies.
    return readUnsigned32(ack.value(QStringLiteral("faultEpoch")), &epoch) && epoch == identity->faultEpoch
        && readUnsigned32(heldAudioSafety().value(QStringLiteral("faultEpoch")), &current) && epoch == current;
}

// ok and error are both input and output: an answer that arrived as a success can be turned into a
// failure here. For an answer to another command or an earlier connection they are left alone.
void Backend::onAudioRequestAck(quint64 id, const QJsonObject &ack, bool *ok, QString *error)
{
    if (m_pendingAudioRequest.commandId != id || m_pendingAudioRequest.connectionGeneration != m_connectionGeneration)
        return;
    if (!*ok) {
        // A reported failure empties the slot, so it no longer holds audio pending.
        m_pendingAudioRequest = PendingAudioRequest();
        return;
    }
    if (!isTrue(ack.value(QStringLiteral("accepted"))) || !ack.value(QStringLiteral("pending")).isBool()
        || !isCanonicalDecimal(ack.value(QStringLiteral("generation"))) || !isCanonicalDecimal(ack.value(QStringLiteral("gateToken")))) {
        // The slot is kept, because an accepted command may still take effect;
        // resolvePendingAudioRequest then settles it from the state.
        m_pendingAudioRequest.failed = true;
        *ok = false;
        *error = tr("当前音频状态尚未就绪。请停止音频或等待确认；不会自动重试。");
        return;
    }
    quint32 epoch = 0;
    if (!readUnsigned32(ack.value(QStringLiteral("faultEpoch")), &epoch) || epoch != m_pendingAudioRequest.faultEpoch) {
        m_pendingAudioRequest.failed = true;
        *ok = false;
        *error = tr("音频安全状态代次与请求不一致。");
        return;
    }
    // These two values become the point the engine state must reach before the request can be
    // confirmed.
    m_pendingAudioRequest.generation = ack.value(QStringLiteral("generation")).toString();
    m_pendingAudioRequest.gateToken = ack.value(QStringLiteral("gateToken")).toString();
    m_pendingAudioRequest.acknowledged = true;
    // The matching state may have arrived before this answer, so it is tried at once.
    resolvePendingAudioRequest();
}

// Empties the slot once the held state proves the outcome or makes the request moot. A return
// without clear() leaves it pending for a later call.
void Backend::resolvePendingAudioRequest()
{
    PendingAudioRequest &request = m_pendingAudioRequest;
    if (request.commandId == 0)
        return;
    // request is a reference to the member, so this resets the member itself, and the op alias
    // below along with it. Anything still needed must be read beforehand.
    const auto clear = [&] { request = PendingAudioRequest(); };
    if (request.connectionGeneration != m_connectionGeneration || request.engineInstance != m_boundEngineInstance
        || request.ownerGeneration != m_boundOwnerGeneration) {
        clear();
        return;
    }
    if (!m_stateReady)
        return;
    const QJsonObject safety = heldAudioSafety();
    quint32 stateEpoch = 0;
    if (!readUnsigned32(safety.value(QStringLiteral("faultEpoch")), &stateEpoch))
        return;
    // A newer fault overtakes the request. A lower epoch is not dropped but waits at the equality
    // check further down.
    if (stateEpoch > request.faultEpoch) {
        clear();
        return;
    }
    // A state no newer than the one known at sending cannot show the effect of the command.
    if (m_stateRevision <= request.sentStateRevision)
        return;
    const QJsonValue generation = safety.value(QStringLiteral("generation"));
    const QJsonValue gateToken = safety.value(QStringLiteral("gateToken"));
    if (!isCanonicalDecimal(generation) || !isCanonicalDecimal(gateToken))
        return;
    if (request.failed) {
        // Its answer was lost (late past its deadline on a loaded machine, or malformed): the state
        // alone settles it, once the engine's audio has moved on since it was sent and shows the
        // request's outcome. Else the button would offer to cancel a stop long done.
        const bool movedOn = (isCanonicalDecimal(request.sentGeneration)
                              && compareCanonicalDecimal(generation.toString(), request.sentGeneration) > 0)
            || (isCanonicalDecimal(request.sentGateToken) && compareCanonicalDecimal(gateToken.toString(), request.sentGateToken) > 0);
        // Either counter is enough: sent at generation 7 and gate 20, a state of 7 and 21 has
        // moved on.
        if (!movedOn)
            return;
    } else {
        if (!request.acknowledged)
            return;
        const int generationOrder = compareCanonicalDecimal(generation.toString(), request.generation);
        const int gateOrder = compareCanonicalDecimal(gateToken.toString(), request.gateToken);
        // If the answer named generation 8 and gate 21, a state of 8 and 20 waits, 8 and 21 goes
        // on to the outcome checks, and 9 and 21 means later activity has superseded the request,
        // so it is dropped.
        if (generationOrder > 0 || gateOrder > 0) {
            clear();
            return;
        }
        if (generationOrder != 0 || gateOrder != 0)
            return;
    }
    if (stateEpoch != request.faultEpoch || engineSafetyPending())
        return;

    const bool running = isTrue(m_lastStateDocument.value(QStringLiteral("running")));
    const bool userPanic = isTrue(safety.value(QStringLiteral("userPanic")));
    const bool effectiveSilent = isTrue(safety.value(QStringLiteral("effectiveSilent")));
    const QString &op = request.op;
    if (op == QLatin1String("stop")) {
        if (!running)
            clear();
        return;
    }
    if (op == QLatin1String("panic")) {
        if (userPanic && effectiveSilent)
            clear();
        return;
    }
    if (isTrue(safety.value(QStringLiteral("faultLatched"))) || isTrue(safety.value(QStringLiteral("restartRequired"))))
        return;
    const QJsonValue audioIoValue = m_lastStateDocument.value(QStringLiteral("audioIo"));
    const QJsonObject audioIo = audioIoValue.toObject();
    const QJsonValue nativeValue = audioIo.value(QStringLiteral("nativeSafety"));
    const QJsonObject native = nativeValue.toObject();
    // A resume with the engine stopped cannot end in sound. It is done when the panic is lifted,
    // "stopped" is a reason for the silence, and neither audioIo nor its native part shows
    // activity.
    if (op == QLatin1String("resume") && !running) {
        const bool nativeIdle = nativeValue.isUndefined()
            || (nativeValue.isObject() && native.value(QStringLiteral("active")) == QJsonValue(false)
                && isFalseOrMissing(native.value(QStringLiteral("admissionOpen"))));
        if (!userPanic && effectiveSilent && safety.value(QStringLiteral("lifecycle")) == QJsonValue(QStringLiteral("stopped"))
            && safety.value(QStringLiteral("reasons")).toArray().contains(QJsonValue(QStringLiteral("stopped")))
            && audioIoValue.isObject() && isFalseOrMissing(audioIo.value(QStringLiteral("running")))
            && isFalseOrMissing(audioIo.value(QStringLiteral("sessionRoutingReady"))) && nativeIdle)
            clear();
        return;
    }
    if (!running)
        return;
    const bool startsSession = op == QLatin1String("start") || op == QLatin1String("audioRecover");
    bool confirmed = isTrue(audioIo.value(QStringLiteral("sessionRoutingReady"))) && isTrue(native.value(QStringLiteral("active")))
        && isTrue(native.value(QStringLiteral("healthy"))) && isCanonicalNonZero(native.value(QStringLiteral("appliedSequence")))
        && isCanonicalNonZero(native.value(QStringLiteral("session")));
    // A new session must carry the state's generation: session 7 under generation 8 is left from
    // an earlier run. Resume is exempt from this match.
    if (startsSession)
        confirmed = confirmed && native.value(QStringLiteral("session")) == generation;
    const bool admissionOpen = isTrue(native.value(QStringLiteral("admissionOpen")));
    // Under a user panic, a start or recovery can still complete, but silently: admission closed
    // and the panic acknowledged natively. A resume cannot complete until the panic is gone.
    if (userPanic)
        confirmed = confirmed && op != QLatin1String("resume") && effectiveSilent && !admissionOpen
            && isTrue(native.value(QStringLiteral("acknowledgedUserPanic")));
    else
        confirmed = confirmed && !effectiveSilent && admissionOpen;
    if (!confirmed)
        return;
    // Worked out before clear() wipes sentErrorCount. The shown error is removed only if none was
    // raised since sending and the engine reports none.
    const bool clearError = startsSession && m_errorCount == request.sentErrorCount
        && m_lastStateDocument.value(QStringLiteral("error")).toString().isEmpty();
    clear();
    if (clearError)
        setError(QString());
}

void Backend::setMicrophonePermissionApi(MicrophonePermissionGate::Api api)
{
    // Read before the old gate is deleted. A request pending there ends with it, so errorChanged
    // is emitted.
    const bool wasPending = microphonePermissionPending();
    delete m_microphonePermission;
    m_microphonePermission = new MicrophonePermissionGate(this, std::move(api));
    if (wasPending)
        emit errorChanged();
}

// A start or recovery opens the microphone; without the platform's permission it is not sent. The
// answer is announced through microphonePermissionResolved, so the workspace can send it again.
bool Backend::admitMicrophoneUse(const QString &op)
{
    if (op != QLatin1String("start") && op != QLatin1String("audioRecover"))
        return true;
    const bool wasPending = microphonePermissionPending();
    // The callback removes the message only if it is still the permission prompt, so a newer error
    // survives. That test compares translated text, so both copies of the prompt must stay
    // identical.
    const bool granted = m_microphonePermission->admit([this](bool allowed) {
        if (!allowed)
            setError(tr("未获得麦克风使用权限，音频未启动。请在系统设置中允许 Zolv 使用麦克风。"));
        else if (m_error == tr("正在请求麦克风权限，授权后将继续启动音频。"))
            setError(QString());
        emit errorChanged();
        emit microphonePermissionResolved(allowed);
    });
    if (granted)
        return true;
    // Asking again while a request is pending does not set the prompt a second time, but the
    // command is still held back.
    if (!wasPending)
        setError(tr("正在请求麦克风权限，授权后将继续启动音频。"));
    emit errorChanged();
    return false;
}

} // namespace zolv::desktop

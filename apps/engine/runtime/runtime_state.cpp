// The state document pushed to the control client. It carries what the engine holds so far: the
// lifecycle identity the client stamps its requests with, the error text and the external sources.

#include "apps/engine/runtime/runtime.h"

#include "apps/engine/runtime/audio_host_choice.h"
#include "apps/engine/runtime/engine_limits.h"
#include "apps/engine/session_graph/session_graph_state.h"

#include <QCoreApplication>
#include <QJsonArray>

namespace zolv::engine {

QJsonObject Runtime::buildStateSnapshot() const
{
    // Audio never runs yet: the record says so completely, so that a client can check it as a whole.
    const QJsonObject audioSafety{
        {QStringLiteral("engineInstance"), m_engineInstance},
        {QStringLiteral("ownerGeneration"), QString::number(m_routing.ownerGeneration)},
        {QStringLiteral("faultEpoch"), double(faultEpoch())},
        {QStringLiteral("effectiveSilent"), true},
        {QStringLiteral("reasons"), QJsonArray{QStringLiteral("stopped")}},
        {QStringLiteral("userPanic"), false},
        {QStringLiteral("faultLatched"), false},
        {QStringLiteral("lifecycle"), QStringLiteral("stopped")},
        {QStringLiteral("generation"), QStringLiteral("0")},
        {QStringLiteral("gateToken"), QStringLiteral("0")},
        {QStringLiteral("pendingOperation"), false},
        {QStringLiteral("startupDeclarationReady"), false},
        {QStringLiteral("cleanupPending"), false},
        {QStringLiteral("restartRequired"), false},
    };
    QJsonObject state{
        {QStringLiteral("audioSafety"), audioSafety},
        {QStringLiteral("protocolVersion"), kProtocolVersion},
        {QStringLiteral("mixerSchemaVersion"), kMixerSchemaVersion},
        {QStringLiteral("enginePid"), double(QCoreApplication::applicationPid())},
        {QStringLiteral("error"), m_errorText},
        {QStringLiteral("externalSources"), m_externalSources},
        {QStringLiteral("sessionRevision"), double(m_routing.sessionRevision)},
        {QStringLiteral("sessionHistory"),
         QJsonObject{{QStringLiteral("canUndo"), m_sessionGraph->history.canUndo()},
                     {QStringLiteral("canRedo"), m_sessionGraph->history.canRedo()}}},
    };
    if (const AudioHostChoice *audioHost = audioHostChoice())
        state.insert(QStringLiteral("audioHost"), audioHost->stateField());
    // Subsystems add their own parts; the Runtime's keys stay as they are.
    QJsonObject added;
    m_seams.state->addTo(added);
    for (auto it = added.begin(); it != added.end(); ++it) {
        if (!state.contains(it.key()))
            state.insert(it.key(), it.value());
    }
    return state;
}

void Runtime::writeAudioCountersLine(const QJsonObject &snapshot) const
{
    // The counters summary is made from the audio engine's status report, which the state does not
    // carry until the audio engine exists; there is nothing to report before.
    if (!snapshot.contains(QStringLiteral("audioIo")))
        return;
}

bool isAudioControlDiagnosticsValue(const QByteArray &value)
{
    return value == "1";
}

bool audioControlDiagnosticsEnabled()
{
    static const bool enabled = isAudioControlDiagnosticsValue(qgetenv("ZOLV_AUDIO_CONTROL_DIAGNOSTICS"));
    return enabled;
}

} // namespace zolv::engine

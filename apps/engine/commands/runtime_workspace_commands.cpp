// "sessionCapture": its second run, after the hosted plug-ins' states were captured, answers with the
// session document and the routing part of the workspace.

#include "apps/engine/runtime/runtime.h"

namespace zolv::engine {

QJsonObject Runtime::routingConfigurationJson() const
{
    return QJsonObject{{QStringLiteral("inputs"), m_routing.savedInputBindings},
                       {QStringLiteral("outputs"), m_routing.savedOutputBindings},
                       {QStringLiteral("preview"), m_routing.savedPreviewOutput},
                       {QStringLiteral("previewMix"), m_mixState.previewMixId},
                       {QStringLiteral("previewLive"), m_mixState.settings.previewLive},
                       {QStringLiteral("previewGain"), double(m_mixState.previewGain)},
                       {QStringLiteral("previewMuted"), m_mixState.previewMuted},
                       {QStringLiteral("audioMode"), m_routing.audioMode}};
}

QJsonObject Runtime::sessionCaptureCommand()
{
    return QJsonObject{{QStringLiteral("ok"), true},
                       {QStringLiteral("session"), m_routing.sessionDocument},
                       {QStringLiteral("workspaceRouting"), routingConfigurationJson()}};
}

} // namespace zolv::engine

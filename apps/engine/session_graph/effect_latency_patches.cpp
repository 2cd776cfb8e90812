/*
 * Carries the delay and ring-out that loaded plug-ins report into the document, and tells
 * beforehand whether a document has effects to analyse on a built graph. The write goes through
 * the regular session operation, and an instance's own parameters follow only once the document
 * has accepted it, so the two stay in step.
 */
#include "apps/engine/session_graph/effect_latency_patches.h"

#include "apps/engine/session_graph/document_effects.h"
#include "core/session/document/session_operations.h"

#include <algorithm>

namespace zolv::engine {

bool EffectLatencyPatches::apply(PluginInstanceMap &instances, QJsonObject &document, QString &error)
{
    for (auto &[effectId, instance] : instances) {
        if (!instance.plugin || effectId.startsWith(QLatin1String("runtime:")))
            continue;
        QJsonObject parameters = instance.parameters;
        parameters.insert(QStringLiteral("latencyFrames"), qint64(instance.plugin->latencyFrames()));
        // The clamp comes before the signed conversion: an endless tail of 18446744073709551615
        // would otherwise turn into -1, and is written as 2147483647.
        parameters.insert(QStringLiteral("tailFrames"),
                          qint64(std::min<std::uint64_t>(instance.plugin->tailFrames(), kMaximumTailFrames)));
        if (parameters == instance.parameters)
            continue;
        QJsonObject patch;
        visitDocumentEffects(document, [&](const QString &array, const QJsonObject &owner, const QJsonObject &effect) {
            if (effect.value(QStringLiteral("id")).toString() == effectId) {
                patch = QJsonObject{{QStringLiteral("ownerType"), effectOwnerType(array)},
                                    {QStringLiteral("ownerId"), owner.value(QStringLiteral("id"))},
                                    {QStringLiteral("id"), effectId},
                                    {QStringLiteral("patch"), QJsonObject{{QStringLiteral("parameters"), parameters}}}};
            }
            return true;
        });
        if (!session::applySessionOperation(document, QStringLiteral("effect.update"), patch, error))
            return false;
        // Left alone on a refusal, so the next call still finds a difference and tries again.
        instance.parameters = parameters;
    }
    return true;
}

// The visitor returns false at the first effect to analyse, which ends the walk with false, and
// the negation makes that true. A document without effects gives false.
bool EffectLatencyPatches::needsStageAnalysis(const QJsonObject &document)
{
    return !visitDocumentEffects(document, [](const QString &, const QJsonObject &, const QJsonObject &effect) {
        const QString type = effect.value(QStringLiteral("type")).toString();
        const bool analysed = effect.value(QStringLiteral("parameters")).toObject().value(QStringLiteral("linearPhase")).toBool(false)
                              || type == QLatin1String("transform") || type == QLatin1String("pitch")
                              || type == QLatin1String("denoise") || type == QLatin1String("resonance");
        return !analysed;
    });
}

} // namespace zolv::engine

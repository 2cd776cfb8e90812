/*
 * Compares two session documents and the instances behind them to find a single flipped "enabled"
 * flag whose effect can keep its running state. Each detection first demands unchanged module
 * instances, then lets singleToggle walk both documents side by side, with admits judging the
 * differing effect under the rules of that pass. The walk undoes the flip in a private copy and
 * requires that copy to equal the old document, so other edits rule the carry-over out. choose
 * ranks the three results. A hash or graph key of 0 means nothing is carried over.
 */
#include "apps/engine/session_graph/effect_carry_over_passes.h"

#include "apps/engine/session_graph/document_effects.h"
#include "core/session/common/string_hash.h"

#include <QJsonArray>
#include <QJsonValue>

#include <algorithm>
#include <array>

namespace zolv::engine {

namespace {

QString typeOf(const QJsonObject &effect)
{
    return effect.value(QStringLiteral("type")).toString();
}

QString idOf(const QJsonObject &effect)
{
    return effect.value(QStringLiteral("id")).toString();
}

// A missing or non-boolean flag could also differ between the documents, but it is not a switch,
// so admits turns it away.
bool bothBooleans(const QJsonObject &oldEffect, const QJsonObject &newEffect)
{
    return oldEffect.value(QStringLiteral("enabled")).isBool() && newEffect.value(QStringLiteral("enabled")).isBool();
}

bool isModuleBackedType(const QString &type)
{
    // "oss.denoise" is left out, so the general pass admits it without asking for a module record.
    return (type.startsWith(QLatin1String("oss.")) && type != QLatin1String("oss.denoise"))
           || type.startsWith(QLatin1String("free."));
}

} // namespace

EffectCarryOverPasses::EffectCarryOverPasses(const QJsonObject &oldDocument, const QJsonObject &newDocument,
                                             const session::ModuleRecordTable &currentModules,
                                             const session::ModuleRecordTable &newModules,
                                             const PluginInstanceIndex &currentPlugins,
                                             const PluginInstanceIndex &newPlugins, std::uint64_t graphKey)
    : m_old(oldDocument),
      m_new(newDocument),
      m_currentModules(currentModules),
      m_newModules(newModules),
      m_currentPlugins(currentPlugins),
      m_newPlugins(newPlugins),
      m_graphKey(graphKey)
{
}

bool EffectCarryOverPasses::isCarryOverCapableType(const QString &type)
{
    static const std::array<QString, 10> kTypes{
        QStringLiteral("oss.denoise"), QStringLiteral("oss.limiter"),  QStringLiteral("oss.compressor"),
        QStringLiteral("oss.deesser"), QStringLiteral("oss.equalizer"), QStringLiteral("oss.reverb"),
        QStringLiteral("oss.autogain"), QStringLiteral("oss.matcher"),  QStringLiteral("denoise"),
        QStringLiteral("voicechanger")};
    // The prefix admits the whole "free." family; the other types must match a list entry exactly.
    if (type.startsWith(QLatin1String("free.")))
        return true;
    return std::find(kTypes.begin(), kTypes.end(), type) != kTypes.end();
}

bool EffectCarryOverPasses::sameModuleInstances() const
{
    // Equal sizes together with finding each current id among the new ones prove that both tables
    // have the same ids. Two empty tables count as the same.
    if (m_graphKey == 0 || m_currentModules.size() != m_newModules.size())
        return false;
    for (const auto &[id, current] : m_currentModules) {
        const auto found = m_newModules.find(id);
        if (found == m_newModules.end())
            return false;
        const session::ModuleRecord &next = found->second;
        // The same instance is not enough: changed parameters or native state also refuse, as does
        // a current record without an instance. This guards all three detections.
        if (!current.instance || next.instance != current.instance || next.typeId != current.typeId
            || next.parameters != current.parameters || next.nativeState != current.nativeState)
            return false;
    }
    return true;
}

bool EffectCarryOverPasses::screenForGeneralPass() const
{
    // The visit stops at the first effect that returns false, so one unsuitable effect anywhere in
    // the old document blocks the general pass, even if it is not the one being toggled.
    return visitDocumentEffects(m_old, [this](const QString &, const QJsonObject &, const QJsonObject &effect) {
        const QString type = typeOf(effect);
        const QJsonObject parameters = effect.value(QStringLiteral("parameters")).toObject();
        // A non-empty side-chain reference refuses whatever the effect's type, and whether or not
        // the effect is enabled.
        if (!parameters.value(QStringLiteral("sidechainChannelId")).toString().isEmpty())
            return false;
        if (type == QLatin1String("vst3")) {
            const auto found = m_newPlugins.find(session::fnv1a64(idOf(effect)));
            if (found == m_newPlugins.end())
                return false;
            // A plug-in that was switched off needs just an entry in the new index, even one
            // holding a null pointer. One that was on, or has no boolean flag, must be present,
            // ready and settled.
            const QJsonValue enabled = effect.value(QStringLiteral("enabled"));
            if (enabled.isBool() && !enabled.toBool())
                return true;
            const HostedPlugin *plugin = found->second.get();
            return plugin && plugin->status() == HostedPlugin::kReady && plugin->workerSettled();
        }
        // A missing or non-numeric mode reads as 0 and passes; mode 4 refuses.
        if (type == QLatin1String("voicechanger"))
            return parameters.value(QStringLiteral("mode")).toInt(0) != 4;
        if (type == QLatin1String("oss.denoise") || type == QLatin1String("denoise"))
            return true;
        return m_currentModules.count(idOf(effect)) > 0 || type.startsWith(QLatin1String("oss."))
               || type.startsWith(QLatin1String("free."));
    });
}

bool EffectCarryOverPasses::admits(Pass pass, const QJsonObject &oldEffect, const QJsonObject &newEffect,
                                   const QJsonArray &newChain) const
{
    const QString oldType = typeOf(oldEffect);
    const QString newType = typeOf(newEffect);
    // The walk pairs effects by position, so the ids are compared to make sure that both sides are
    // the same effect and not two that changed places.
    if (idOf(oldEffect) != idOf(newEffect) || !bothBooleans(oldEffect, newEffect))
        return false;
    switch (pass) {
    case Pass::Denoise:
        if (oldType != QLatin1String("oss.denoise") || newType != oldType)
            return false;
        // The whole new chain is checked, not just the toggled effect: a reverb beside the
        // denoiser refuses this pass, though the general pass may still admit the toggle.
        for (const QJsonValue &effect : newChain) {
            const QString type = typeOf(effect.toObject());
            if (type != QLatin1String("oss.denoise") && type != QLatin1String("oss.equalizer")
                && type != QLatin1String("oss.compressor"))
                return false;
        }
        return true;
    case Pass::Plugin: {
        if (oldType != QLatin1String("vst3") || newType != oldType)
            return false;
        // Plug-ins are indexed by the hash of the effect id. The entry must hold a real instance,
        // since there is otherwise no running state to hand over.
        const auto found = m_newPlugins.find(session::fnv1a64(idOf(newEffect)));
        return found != m_newPlugins.end() && found->second;
    }
    case Pass::General: {
        if (!isCarryOverCapableType(oldType) || newType != oldType)
            return false;
        if (!isModuleBackedType(newType))
            return true;
        // A module-backed effect needs a new record of the same type with a live instance; a
        // record left under the id by another type does not count.
        const auto found = m_newModules.find(idOf(newEffect));
        return found != m_newModules.end() && found->second.typeId == newType && found->second.instance;
    }
    }
    return false;
}

std::uint64_t EffectCarryOverPasses::singleToggle(Pass pass) const
{
    QJsonObject copy = m_new;
    std::uint64_t candidate = 0;
    int toggles = 0;
    for (const QString &key : effectOwnerArrays()) {
        const QJsonArray oldOwners = m_old.value(key).toArray();
        QJsonArray newOwners = copy.value(key).toArray();
        // Owners and effects are paired by index, so a different count ends the walk at once;
        // adding or removing one cannot be a mere toggle.
        if (oldOwners.size() != newOwners.size())
            return 0;
        for (qsizetype ownerIndex = 0; ownerIndex < oldOwners.size(); ++ownerIndex) {
            const QJsonArray oldChain = oldOwners.at(ownerIndex).toObject().value(QStringLiteral("effects")).toArray();
            QJsonObject newOwner = newOwners.at(ownerIndex).toObject();
            QJsonArray newChain = newOwner.value(QStringLiteral("effects")).toArray();
            if (oldChain.size() != newChain.size())
                return 0;
            for (qsizetype effectIndex = 0; effectIndex < oldChain.size(); ++effectIndex) {
                const QJsonObject oldEffect = oldChain.at(effectIndex).toObject();
                QJsonObject newEffect = newChain.at(effectIndex).toObject();
                const QJsonValue oldEnabled = oldEffect.value(QStringLiteral("enabled"));
                // Effects with equal flags are skipped even if they differ elsewhere; the final
                // comparison with the old document catches those differences.
                if (oldEnabled == newEffect.value(QStringLiteral("enabled")))
                    continue;
                // The counter rises before the test, so a second differing flag returns 0 even
                // when admits would have accepted it.
                if (++toggles > 1 || !admits(pass, oldEffect, newEffect, newChain))
                    return 0;
                candidate = session::fnv1a64(idOf(newEffect));
                // The old flag is written back into the copy. JSON values are held by value, so
                // the effect, its chain, its owner and the owner array must each be put back in
                // turn for the change to reach `copy`.
                newEffect.insert(QStringLiteral("enabled"), oldEnabled);
                newChain.replace(effectIndex, newEffect);
                newOwner.insert(QStringLiteral("effects"), newChain);
                newOwners.replace(ownerIndex, newOwner);
                copy.insert(key, newOwners);
            }
        }
    }
    // The toggle must have been the only difference anywhere in the document.
    if (toggles != 1 || candidate == 0 || copy != m_old)
        return 0;
    return candidate;
}

session::EffectCarryOver EffectCarryOverPasses::detectDenoiseToggle() const
{
    session::EffectCarryOver record;
    if (!sameModuleInstances())
        return record;
    if (const std::uint64_t hash = singleToggle(Pass::Denoise)) {
        record.graphKey = m_graphKey;
        record.effectHash = hash;
    }
    return record;
}

session::EffectCarryOver EffectCarryOverPasses::detectPluginToggle() const
{
    session::EffectCarryOver record;
    // The plug-in indexes must match as well, so a plug-in that was replaced under the same effect
    // id does not pass for the running one. The result goes into the record's own plug-in fields,
    // apart from graphKey and effectHash.
    if (!sameModuleInstances() || m_currentPlugins != m_newPlugins)
        return record;
    if (const std::uint64_t hash = singleToggle(Pass::Plugin)) {
        record.pluginGraphKey = m_graphKey;
        record.pluginEffectHash = hash;
    }
    return record;
}

session::EffectCarryOver EffectCarryOverPasses::detectEffectToggle() const
{
    session::EffectCarryOver record;
    if (!sameModuleInstances() || m_currentPlugins != m_newPlugins || !screenForGeneralPass())
        return record;
    const session::EffectCarryOver denoise = detectDenoiseToggle();
    // Falls back to 0 when the denoise pass found nothing. The general hash is non-zero by the
    // time the two are compared, so matchesDenoisePass becomes 1 just when both passes chose the
    // same effect.
    const std::uint64_t denoiseCandidate =
        denoise.graphKey == m_graphKey && denoise.generalPass == 0 ? denoise.effectHash : 0;
    const std::uint64_t hash = singleToggle(Pass::General);
    if (hash == 0)
        return record;
    record.graphKey = m_graphKey;
    record.effectHash = hash;
    record.generalPass = 1;
    record.matchesDenoisePass = hash == denoiseCandidate ? 1 : 0;
    return record;
}

session::EffectCarryOver EffectCarryOverPasses::choose() const
{
    // The denoise result has its own chance because that pass neither compares plug-in indexes nor
    // screens the old document. With a voice changer in mode 4 on another channel, the general
    // pass refuses, yet a denoise toggle can still carry over.
    const session::EffectCarryOver denoise = detectDenoiseToggle();
    const session::EffectCarryOver general = detectEffectToggle();
    if (m_graphKey != 0 && general.generalPass == 1 && general.graphKey == m_graphKey && general.effectHash != 0)
        return general;
    if (m_graphKey != 0 && denoise.generalPass == 0 && denoise.graphKey == m_graphKey && denoise.effectHash != 0)
        return denoise;
    return detectPluginToggle();
}

} // namespace zolv::engine

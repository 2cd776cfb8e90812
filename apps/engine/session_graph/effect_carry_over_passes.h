#pragma once

#include "apps/engine/session_graph/hosted_plugin.h"
#include "core/audio/graph/module_building/module_record.h"
#include "core/session/graph/effect_carry_over.h"

#include <QJsonObject>
#include <QString>

#include <cstdint>

namespace zolv::engine {

// Decides whether a new session graph differs from the running one only by the "enabled" flag of
// one effect, so that the engine may hand that effect's running state to the new graph instead
// of starting it cold. Every refusal is the all-zero record. Pure: reads the two documents and
// the instance sets, edits only private copies of the new document. Main thread of the Runtime.
class EffectCarryOverPasses
{
public:
    // The maps and indexes must outlive the passes. graphKey: the key the engine confirmed for
    // the graph in force (0: none, so nothing carries over).
    EffectCarryOverPasses(const QJsonObject &oldDocument, const QJsonObject &newDocument,
                          const session::ModuleRecordTable &currentModules, const session::ModuleRecordTable &newModules,
                          const PluginInstanceIndex &currentPlugins, const PluginInstanceIndex &newPlugins,
                          std::uint64_t graphKey);

    // An "oss.denoise" toggle in a chain of "oss.denoise", "oss.equalizer" and "oss.compressor".
    session::EffectCarryOver detectDenoiseToggle() const;
    // A hosted "vst3" effect toggle.
    session::EffectCarryOver detectPluginToggle() const;
    // A toggle of any carry-capable type, after screening the whole old document.
    session::EffectCarryOver detectEffectToggle() const;
    // The record an installation carries: the general pass, else the denoise pass, else whatever
    // the plug-in pass gives.
    session::EffectCarryOver choose() const;

    static bool isCarryOverCapableType(const QString &type);

private:
    enum class Pass { Denoise, Plugin, General };

    bool sameModuleInstances() const;
    bool screenForGeneralPass() const;
    bool admits(Pass pass, const QJsonObject &oldEffect, const QJsonObject &newEffect,
                const QJsonArray &newChain) const;
    // The single-toggle walk: the hash of the one admitted toggle, 0 when there is none.
    std::uint64_t singleToggle(Pass pass) const;

    const QJsonObject &m_old;
    const QJsonObject &m_new;
    const session::ModuleRecordTable &m_currentModules;
    const session::ModuleRecordTable &m_newModules;
    const PluginInstanceIndex &m_currentPlugins;
    const PluginInstanceIndex &m_newPlugins;
    std::uint64_t m_graphKey;
};

} // namespace zolv::engine

#pragma once

#include "core/audio/engine/wasapi_audio.h"
#include "core/audio/graph/module_building/module_record.h"
#include "core/session/graph/effect_carry_over.h"
#include "core/session/modules/module_processor.h"

#include <QJsonObject>
#include <QString>

#include <array>
#include <cstdint>

namespace zolv::engine {

// Builds the graph of a session document and installs it in the running engine. The document's
// module-backed effects reuse the modules of the graph in force wherever they would come out the
// same (live changes reach them as parameter events), and the engine's install step hands the
// running graph's state over to the new graph before its first block. The module table of the
// graph in force is kept here and replaced only when the engine took the new graph.
//
// Thread: one control thread calls everything; the installation itself is applied by the engine
// thread (WasapiAudio::installSessionGraph waits for it).
class SessionGraphApplication
{
public:
    // The graphs are built for `format` (the engine's rate and largest block).
    SessionGraphApplication(WasapiAudio &engine, const zolv::modules::ModuleFormat &format);

    // Validates the document, prepares its modules, builds the graph and installs it with the
    // carry-over hint of the commit (all zero: none). False with a user text in error; the graph in
    // force and its module table then stay as they were.
    bool apply(const QJsonObject &document, const session::EffectCarryOver &hint, QString &error);

    // The module table of the graph in force, and the document it was built from.
    const session::ModuleRecordTable &modules() const { return m_modules; }
    const QJsonObject &document() const { return m_document; }

    // The keys of the six role objects of a session document's graph: the microphone, music,
    // system and sound-effect sources and the monitor and live mixes.
    static std::array<std::uint64_t, kRoleIdCount> roleKeys();

private:
    WasapiAudio &m_engine;
    zolv::modules::ModuleFormat m_format;
    session::ModuleRecordTable m_modules;
    QJsonObject m_document;
};

} // namespace zolv::engine

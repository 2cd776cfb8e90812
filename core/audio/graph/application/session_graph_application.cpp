/*
 * Turns a session document into the engine's running graph by validating it, preparing its effect
 * modules, creating the graph and installing it. Each step returns early on failure. The results
 * stay in local variables until the engine has accepted the graph, and only then replace the
 * stored module table and document.
 */
#include "core/audio/graph/application/session_graph_application.h"

#include "core/audio/graph/module_building/native_module_builder.h"
#include "core/session/common/string_hash.h"
#include "core/session/document/session_validation.h"
#include "core/session/graph/session_graph.h"
#include "core/session/graph/session_error.h"

#include <memory>
#include <utility>

namespace zolv::engine {

SessionGraphApplication::SessionGraphApplication(WasapiAudio &engine, const zolv::modules::ModuleFormat &format)
    : m_engine(engine),
      m_format(format)
{
}

std::array<std::uint64_t, kRoleIdCount> SessionGraphApplication::roleKeys()
{
    return {session::fnv1a64(u"source-mic"),     session::fnv1a64(u"source-music"), session::fnv1a64(u"source-system"),
            session::fnv1a64(u"source-effects"), session::fnv1a64(u"mix-monitor"),  session::fnv1a64(u"mix-live")};
}

bool SessionGraphApplication::apply(const QJsonObject &document, const session::EffectCarryOver &hint,
                                    QString &error)
{
    session::GraphSpec description;
    if (!session::validateSessionDocument(document, description, error))
        return false;
    // The new table is filled beside m_modules, which the builder reads for modules to reuse.
    // Building straight into the member would lose the table in force if a later step failed.
    session::ModuleRecordTable modules;
    if (!session::buildNativeEffectModules(document, description, m_modules, modules, error, m_format))
        return false;
    session::Error code = session::Error::ok;
    std::shared_ptr<session::SessionGraph> graph =
        session::SessionGraph::create(description, m_format.sampleRate, m_format.maxBlockFrames, &code);
    if (!graph) {
        error = QString::fromUtf8(session::errorText(code));
        return false;
    }
    if (!m_engine.installSessionGraph(graph, roleKeys(), error, false, {}, hint))
        return false;
    m_modules = std::move(modules);
    m_document = document;
    return true;
}

} // namespace zolv::engine

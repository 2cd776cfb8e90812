#pragma once

#include "apps/engine/seams/plugin_hosting.h"

#include <QJsonObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <map>
#include <vector>

namespace zolv::session {
struct GraphSpec;
}

namespace zolv::engine {

// The microphone plug-ins a mute parks, so that the unmute can tell whether each may run again: a
// hosted plug-in (kind vst3) that a bound source reaches, recorded with its isolated plug-in, its
// effect object and the connection and owner token of the mute.
//
// Thread use: the main thread.
class MicPrivacyParking
{
public:
    struct Parked {
        std::uint64_t plugin = 0;
        QJsonObject effect;
        std::uint64_t ownerGeneration = 0;
        std::uint32_t ownerToken = 0;
    };

    // Replaces the table from the graph of the current document (null when it could not be built,
    // which empties it; its sources' live flags are rewritten), the ids of the sources with an input
    // binding and the hosted instances.
    void park(session::GraphSpec *graph, const QSet<std::uint64_t> &boundSources,
              const std::vector<HostedPluginFacts> &instances, std::uint64_t ownerGeneration, std::uint32_t ownerToken);

    // The parked plug-ins an unmute must recover first (in key order); false with the refusal text
    // when one needs the user's explicit recovery.
    bool recoveryList(const std::vector<HostedPluginFacts> &instances, std::uint64_t ownerGeneration,
                      std::uint32_t ownerToken, QStringList &recover, QString &refusal) const;

    void clear() { m_parked.clear(); }
    const std::map<QString, Parked> &parked() const { return m_parked; }

private:
    std::map<QString, Parked> m_parked;
};

} // namespace zolv::engine

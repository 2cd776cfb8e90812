#pragma once

#include "core/session/graph/graph_spec.h"

#include <QJsonObject>
#include <QString>

namespace zolv::session {

// The one gate of a schema-5 session document: checks its shape, limits and cross-references
// in a fixed order (the first refusal decides the message), builds the graph description from
// it and has the description checked as a graph at 48000 Hz and 1024 frames. On success graph
// is replaced by the description, in which every linear gain is limited to unity, every mix
// runs its limiter on the module and no mix's duck is enabled. A refusal replaces error and
// leaves graph as it was; success leaves error alone. Reads the effect catalog; any thread
// with a default stack (the graph check takes about 116 KiB of it, see SessionGraph::validate).
bool validateSessionDocument(const QJsonObject &document, GraphSpec &graph, QString &error);

// The same check of a document after an edit of a document that passed it (earlierDocument, whose
// description validateSessionDocument gave as earlierGraph): a channel, send or mix whose
// "effects" array is still the one at the same place of earlierDocument takes over the effect
// records of earlierGraph, with only their identifiers checked again, instead of building them
// anew. The result is that of validateSessionDocument(document, graph, error); earlierGraph gives
// up the records it handed over.
bool revalidateSessionDocument(const QJsonObject &document, const QJsonObject &earlierDocument,
                               GraphSpec &earlierGraph, GraphSpec &graph, QString &error);

} // namespace zolv::session

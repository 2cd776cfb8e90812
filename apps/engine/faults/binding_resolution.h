#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>

namespace zolv::engine {

// Whether bindings can be served by the devices present: pure checks over the session document and
// the device inventory. Main thread in practice; any thread allowed.

// The binding's source (isSource) or mix exists in the document. An output binding without a mix
// counts as existing; an input binding without a source does not.
bool bindingTargetExists(const QJsonObject &document, const QJsonObject &binding, bool isSource);

// Every binding of an existing source or mix, other than a virtual slot, has a present, plugged
// inventory entry with the channels it needs. An empty array resolves.
bool bindingsResolvable(const QJsonObject &document, const QJsonObject &inventory, const QJsonArray &bindings,
                        bool isInput);

// Replaces the first binding whose "sourceId" equals `sourceId`; false (array unchanged) when none.
bool replaceBindingBySourceId(const QJsonValue &sourceId, const QJsonObject &binding, QJsonArray &bindings);

} // namespace zolv::engine

#pragma once

#include "core/session/effects/effect_node_spec.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QSet>
#include <QString>

#include <vector>

namespace zolv::session {

// Checks one "effects" array of a channel, send or mix and appends one node per effect
// instance, in array order, to chain. identifiers is the document's one identifier set, so
// effect ids may not repeat any id of the document. Each instance is checked by its family: the
// voice chain, the plain gain, the kinds with their own parameter contracts, the available
// catalog modules ("free." types and "pro.smartVoice"), and any other type by size alone.
// A refusal replaces error and leaves the nodes of earlier instances in chain, so callers
// discard the whole description. Reads the effect catalog; any thread.
bool validateEffectChain(const QJsonValue &effects, QSet<QString> &identifiers,
                         std::vector<EffectNodeSpec> &chain, QString &error);

// The chain of an effects array that validateEffectChain accepted before, with these records:
// the one check that depends on the rest of the document, each instance's identifier against
// identifiers, is made again in array order, and on success the records move into chain. Refuses
// as validateEffectChain would for the same array and identifier set.
bool takeOverEffectChain(const QJsonValue &effects, QSet<QString> &identifiers,
                         std::vector<EffectNodeSpec> &checked, std::vector<EffectNodeSpec> &chain,
                         QString &error);

// An effect's "lockedParameterIds": an array of at most 256 distinct keys of parameters.
// Refuses "锁定参数列表无效" or "锁定参数不存在或重复"; success leaves error alone.
bool checkLockedParameterIds(const QJsonValue &value, const QJsonObject &parameters, QString &error);

} // namespace zolv::session

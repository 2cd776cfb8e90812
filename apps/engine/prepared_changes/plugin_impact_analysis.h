#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <set>

namespace zolv::engine {

// Which hosted plug-ins hear different audio after a session change: their states are carried over
// into fresh instances while every other plug-in keeps running. Works on the two documents only.
struct PluginImpact
{
    std::set<QString> changedChannels;
    std::set<QString> affectedSends;
    std::set<QString> affectedMixes;
    // Enabled "vst3" effects of the candidate whose owner is affected, in document order.
    QStringList affectedEffects;
    // The change is exactly one "send.remove".
    bool sendRemovalOnly = false;
};

// `current` the document in force, `candidate` the changed one, `request` the edit's arguments and
// `reason` the capture reason ("sessionRemoval", "sourceTransfer", …).
PluginImpact analysePluginImpact(const QJsonObject &current, const QJsonObject &candidate, const QJsonObject &request,
                                 const QString &reason);

// The request removes a channel that has no sources, no effects, only effect-less sends and that no
// side-chain or duck refers to, in either document.
bool isEmptyChannelRemoval(const QJsonObject &current, const QJsonObject &candidate, const QJsonObject &request);

} // namespace zolv::engine

#pragma once

#include <QJsonObject>
#include <QString>
#include <QtGlobal>

namespace zolv::engine {

// "effectProposal": applies the parameter values an automatic analysis computed for one effect of
// one owner's chain (a channel, a send or a mix) from one source, as one "effect.update" of the
// working document. Refused, with the document untouched, when the document moved on since the
// analysis (`baseRevision` is not `sessionRevision`), the owner, source or effect is gone, the
// source no longer reaches the owner, the effect's type takes no automatic parameters, or the
// values touch the sidechain or a parameter the user locked (in the arguments or saved on the
// effect). Pure; any thread.
bool applyAnalysisResult(QJsonObject &document, const QJsonObject &args, quint64 sessionRevision, QString &error);

} // namespace zolv::engine

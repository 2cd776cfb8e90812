#pragma once

#include <QJsonObject>
#include <QString>

// The "effect" operations of applySessionOperation: add, update, remove, move, copy and duplicate
// an entry of the effect chain of a channel, send or mix, and keep smart tuning's equaliser
// ownership honest while doing so.
namespace zolv::session {

// Applies one effect action to the working copy of a document; the entry point normalises the
// result. A refusal sets error and may leave the working copy half edited, so the caller drops it.
bool applyEffectOperation(QJsonObject &working, const QString &action, const QJsonObject &request, QString &error);

} // namespace zolv::session

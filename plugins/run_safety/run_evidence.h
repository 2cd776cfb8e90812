#pragma once

// The run evidence of a guarded plug-in run: the status names, which of them are fault causes, and
// the sanitiser every evidence object passes before the run guard keeps or judges it.
#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace zolv::engine {

// The 14 isolated plug-in status names in code order, then "teardown-fault".
const QStringList &runStatusNames();
bool isRunStatusName(const QString &name);
// "deadline-overload", "crashed", "protocol-error", "processing-error" or "teardown-fault".
bool isFaultCause(const QString &name);
// The validated copy of an evidence object, or an empty object when any check fails.
QJsonObject sanitizeRunEvidence(const QJsonObject &evidence);

} // namespace zolv::engine

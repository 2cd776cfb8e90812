#pragma once

#include "core/session/graph/graph_spec.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

// The entry points through which every session document passes before it is used. Each first
// resets error to a null text, so it is null after success and holds one message after a
// refusal; a refusal leaves the caller's output untouched. They work on copies and keep no
// state; any thread with a default stack (the graph check takes about 116 KiB of it).

namespace zolv::session {

// Brings a stored or edited document into canonical schema-5 form: migrates a panel scene of
// schema 4, repairs the built-in system source (a missing or empty name or identity; one of
// another type is refused as mistyped) and re-attaches it to the first empty system channel
// (unless the user removed it), renames the system channel's old names, validates, and switches
// every mix's limiter on. A document the repairs leave as it was is validated once; a repaired
// one again, its effect chains taken over from the first check. Output and input may be the
// same object.
bool normalizeSessionDocument(QJsonObject &output, const QJsonObject &input, QString &error);

// Parses stored UTF-8 JSON text of at most 1 MiB, converts legacy voice changer parameters and
// normalises the result into output.
bool parseSessionDocument(QJsonObject &output, const QByteArray &text, QString &error);

// Validates a schema-5 document and, on success, hands its graph description to description.
bool checkSessionDocument(const QJsonObject &document, GraphSpec &description, QString &error);

} // namespace zolv::session

#pragma once

#include "plugins/state/large_state_slots.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

// A hosted plug-in's opaque state as bytes (the state payload: the compact JSON text of its
// component and controller streams in Base64) and the value the session document keeps for it:
// the payload inline as a string, or, above 512 KiB, a reference record that names a file of the
// plug-in state store by the state's identity hash. The inline and reference checks themselves
// belong to the session document model (core/session/effects/plugin_state_checks.h). Checks
// clear error on entry and return false with the text of the first rule that fails; they and the
// hash are pure (any thread). storePluginState blocks (never the audio thread).

namespace zolv::plugins {

struct PluginStateStoreOptions;

// Largest text of one payload stream (the Base64 length of 16 MiB) and its decoded bytes.
inline constexpr qsizetype kPluginStreamTextLimit = 22369624;
inline constexpr qsizetype kPluginStreamDecodedLimit = 16777216;

// 32 hexadecimal digits of either case.
bool isPluginClassId(const QString &classId);

// Empty, or strict UTF-8 of a JSON object with exactly the members "component" and "controller",
// each given once, each canonical Base64 of at most 16 MiB, at most 44,739,280 bytes in all.
bool checkPluginStatePayload(const QByteArray &payload, QString &error);

// SHA-256 over the domain tag, the class id in upper case, a zero byte and the payload, as 64
// lower-case hexadecimal digits; empty when the class id is malformed.
QString pluginStateIdentityHash(const QByteArray &payload, const QString &classId);

// The reference record of a payload stored under its identity hash.
QJsonObject pluginStateReferenceRecord(const QByteArray &payload, const QString &classId);

// Turns a payload into the value the document keeps: inline up to 512 KiB, else a reference
// record after the payload was written into the store. Uses heldSlot, or takes a large-state
// slot for the call (up to 5 s). stateValue is replaced only on success.
bool storePluginState(const PluginStateStoreOptions &options, const QByteArray &payload, const QString &classId,
                      QJsonValue &stateValue, QString &error, CancelCallback cancel = {},
                      const LargeStateSlot *heldSlot = nullptr);

} // namespace zolv::plugins

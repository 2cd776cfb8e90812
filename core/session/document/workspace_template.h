#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QSet>
#include <QString>

// The template of the plain routing workspace and the two steps that the scene templates share
// with it. Templates are complete session documents; callers normalise them before use. Pure
// functions; any thread.
namespace zolv::session {

// The microphone and system sources and channels of the default document, the monitor and live
// mixes with their ducks off and untriggered, one plain send from the microphone into each mix,
// every level at the template level.
QJsonObject buildWorkspaceTemplate();

// The document with every channel, send and mix at the template level (kTemplateGainDb); a
// missing collection comes back as an empty array.
QJsonObject applyTemplateGains(QJsonObject document);

// The entries, in order, whose "id" without its first prefix.size() characters is one of keys
// (the prefix itself is not compared). An entry without a text "id" has the empty key.
QJsonArray keepEntriesByKey(const QSet<QString> &keys, const QJsonArray &entries, const QString &prefix);

} // namespace zolv::session

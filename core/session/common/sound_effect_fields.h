#pragma once

#include <QJsonValue>
#include <QString>

// Sound-effect fields that the engine and the desktop program must read alike: the key that tells
// whether a prepared clip still describes the file on disk, and the per-mix sends of a sound.

namespace zolv::session {

// The identity of a clip's file as it is now: canonical path, size and modification time in
// milliseconds, joined by "|". A rewritten file gets a new key.
QString soundEffectSourceKey(const QString &path);

// The per-mix sends of a sound effect: at most five mix ids, each mapping to a gain from 0 to 1. An
// absent value passes. False with the user text in error; error is untouched on success.
bool parseSoundEffectMixGains(const QJsonValue &mixes, QString &error);

} // namespace zolv::session

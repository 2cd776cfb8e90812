#pragma once

#include <QByteArray>
#include <QString>

class QFileDevice;

// Names and paths of the resource store. Callable from any thread.

// Whether a name may be a resource id or version: 1 to 64 letters, digits, ".", "_" and "-",
// a letter or digit first, no final dot, and no Windows device name (the store's layout is the same
// on every system).
bool isSafeResourceName(const QString &name);

// True when neither the path nor any ancestor up to "/" is a link; else false with the message in
// `error` when one is given. A path that does not exist passes and the walk goes on with its parent.
bool ensureNoReparsePoints(const QString &path, QString *error = nullptr);

// Flushes a directory's entries to disk, so that a rename inside it survives a power cut.
bool syncDirectory(const QString &directory);

// Writes all of `bytes`, going on after a short write: a disk that fills up mid-write then reports
// its reason in the file's error text (a short write alone leaves no error behind).
bool writeWhole(QFileDevice &file, const QByteArray &bytes);

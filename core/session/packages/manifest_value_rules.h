#pragma once

#include <QJsonValue>
#include <QString>

// Value rules shared by the effect package reader and its parameter schema check.
namespace zolv::session {

// A whole-text match of ^[A-Za-z0-9][A-Za-z0-9._-]{0,95}$.
bool isManifestIdentifier(const QString &text);
bool isManifestIdentifier(const QJsonValue &value);

// A string of at most 256 units without U+0000; empty, or relative with no empty, "." or ".."
// segment and neither "\" nor ":".
bool isPackageRelativePath(const QJsonValue &value);

// JSON equality: numbers by value (1 equals 1.0), arrays element-wise, objects key-wise.
bool jsonValuesEqual(const QJsonValue &left, const QJsonValue &right);

}  // namespace zolv::session

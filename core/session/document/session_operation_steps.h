#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

// Steps shared by the collection and the effect chain operations. Pure functions; any thread.
namespace zolv::session {

// Checks index as a whole number from 0 to lastIndex ("数值类型或范围无效") and writes it to position.
bool readOperationIndex(const QJsonValue &index, qsizetype lastIndex, qsizetype &position, QString &error);

// Moves the element at from to the position that index names (0 to size - 1).
bool moveArrayElement(QJsonArray &elements, qsizetype from, const QJsonValue &index, QString &error);

} // namespace zolv::session

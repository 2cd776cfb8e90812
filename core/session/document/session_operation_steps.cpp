/*
 * Reads a target index from a request and moves an array element to it; the array changes only
 * after the index has passed its check.
 */
#include "core/session/document/session_operation_steps.h"

#include "core/session/common/field_checks.h"

namespace zolv::session {

bool readOperationIndex(const QJsonValue &index, qsizetype lastIndex, qsizetype &position, QString &error)
{
    if (!checkNumberField(index, 0.0, static_cast<double>(lastIndex), &error, true))
        return false;
    position = static_cast<qsizetype>(index.toDouble());
    return true;
}

bool moveArrayElement(QJsonArray &elements, qsizetype from, const QJsonValue &index, QString &error)
{
    qsizetype position = 0;
    if (!readOperationIndex(index, elements.size() - 1, position, error))
        return false;
    const QJsonValue element = elements.takeAt(from);
    // [a, b, c] with from 0 and index 2 becomes [b, c, a].
    elements.insert(position, element);
    return true;
}

} // namespace zolv::session

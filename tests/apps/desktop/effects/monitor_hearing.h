#pragma once

// What the effect editors' sound-server tests share: waiting for a level on the recorded monitor,
// and calling the QML windows' functions.

#include <QElapsedTimer>
#include <QJSValue>
#include <QObject>
#include <QVariant>

#include <functional>

namespace effect_hearing {

// Measures until `wanted` holds for two readings in a row or `waitMs` pass; the last reading.
template <typename Reading>
Reading hearUntil(const std::function<Reading()> &measure, const std::function<bool(const Reading &)> &wanted, int waitMs)
{
    Reading heard{};
    int inRow = 0;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < waitMs) {
        heard = measure();
        inRow = wanted(heard) ? inRow + 1 : 0;
        if (inRow == 2)
            break;
    }
    return heard;
}

// Measures until two readings in a row have `level` within 0.3 dB of each other (and above
// −90 dBFS), so that the fade of a chain that has just changed is not taken for its level.
template <typename Reading>
Reading hearSteady(const std::function<Reading()> &measure, const std::function<double(const Reading &)> &level, int waitMs)
{
    Reading previous = measure();
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < waitMs) {
        const Reading heard = measure();
        if (level(heard) > -90 && std::abs(level(heard) - level(previous)) < 0.3)
            return heard;
        previous = heard;
    }
    return previous;
}

inline QVariant plain(const QVariant &value) { return value.canConvert<QJSValue>() ? value.value<QJSValue>().toVariant() : value; }

// Calls a QML function of `object` with up to four arguments; its result as a plain value.
inline QVariant call(QObject *object, const char *method, const QVariantList &arguments = {})
{
    QVariant result;
    QGenericArgument a[4];
    for (int i = 0; i < arguments.size() && i < 4; ++i)
        a[i] = Q_ARG(QVariant, arguments[i]);
    if (!QMetaObject::invokeMethod(object, method, Q_RETURN_ARG(QVariant, result), a[0], a[1], a[2], a[3]))
        return {};
    return plain(result);
}

} // namespace effect_hearing

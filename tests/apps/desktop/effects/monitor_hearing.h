#pragma once

// What the effect editors' sound-server tests share: recording the monitor, waiting for a level on
// it, and calling the QML windows' functions.

#include "fixtures/pulse_test_world.h"

#include <QElapsedTimer>
#include <QJSValue>
#include <QObject>
#include <QTest>
#include <QVariant>

#include <functional>
#include <vector>

namespace effect_hearing {

// A recording of `device` (stereo, interleaved) once it holds `heldMs` of audio, counted in the
// frames the recorder has written from its first ones on: the readings use its end (the last half
// second of 700 ms), which is then as recent as a fixed wait after the recorder's own start made
// it, without that wait. A recorder that falls behind is given a second more; what it holds then
// comes back, and the caller's check of its length fails.
inline std::vector<float> recordHeld(zolv::testing::PulseTestWorld &world, const QString &device, int heldMs)
{
    if (!world.startRecordingDelivering(device))
        return {};
    const std::size_t wanted = std::size_t(zolv::testing::PulseTestWorld::kRate) * std::size_t(heldMs) / 1000;
    (void)QTest::qWaitFor([&] { return world.recordedFrames() >= wanted; }, heldMs + 1000);
    return world.stopRecording();
}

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

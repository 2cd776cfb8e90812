/*
 * Gives the panel contract its JSON checks, two ways of waiting, and unique names for directories
 * and sockets. pollUntil only sleeps between reads, while dispatchUntil also runs the event loop,
 * so a wait that depends on Qt events needs the second.
 */
#include "apps/engine/selftest/contracts/panel/panel_helpers.h"

#include "apps/engine/storage/isolated_storage.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QThread>
#include <QUuid>

#include <cmath>

namespace zolv::engine::contracts {

namespace {

constexpr int kPollLimitMs = 5000;
constexpr int kDispatchSliceMs = 5;
// 2^53-1: beyond it a double can no longer tell every integer from its neighbours.
constexpr double kLargestSafeInteger = 9007199254740991.0;

} // namespace

bool documentHasSource(const QJsonObject &document, const QString &id)
{
    // A missing or non-array `sources` reads as an empty array and gives false.
    const QJsonArray sources = document.value(QStringLiteral("sources")).toArray();
    for (const QJsonValue &source : sources)
        if (source.toObject().value(QStringLiteral("id")) == QJsonValue(id))
            return true;
    return false;
}

bool isSafeIntegerAbove(const QJsonValue &value, double floor)
{
    if (!value.isDouble())
        return false;
    const double number = value.toDouble();
    // With floor 4, the value 5 passes, while 4 and 5.5 fail.
    return std::isfinite(number) && std::floor(number) == number && number >= 1.0 && number <= kLargestSafeInteger
        && number > floor;
}

bool jsonElementEquals(const QJsonArray &array, qsizetype index, const QJsonValue &expected)
{
    // The range test keeps an undefined `expected` from matching an index outside the array.
    return index >= 0 && index < array.size() && array.at(index) == expected;
}

QJsonObject pollUntil(const std::function<QJsonObject()> &read, const std::function<bool(const QJsonObject &)> &present)
{
    QElapsedTimer elapsed;
    elapsed.start();
    QJsonObject last = read();
    // The result is tested before the clock, so one found by the final read still ends the wait
    // normally.
    while (!present(last) && elapsed.elapsed() < kPollLimitMs) {
        QThread::msleep(1);
        last = read();
    }
    return last;
}

bool dispatchUntil(const std::function<bool()> &done, int limitMs)
{
    QElapsedTimer elapsed;
    elapsed.start();
    while (!done()) {
        // `done` is asked first, so a condition that already holds succeeds even with a limit of
        // 0.
        if (elapsed.elapsed() >= limitMs)
            return false;
        QEventLoop loop;
        loop.processEvents(QEventLoop::AllEvents, kDispatchSliceMs);
        QThread::msleep(1);
    }
    return true;
}

std::unique_ptr<QTemporaryDir> makeContractTempDir(const QString &name)
{
    const QString root = isolatedStorageRoot();
    const QString base = root.isEmpty() ? QDir::tempPath() : QDir(root).filePath(QStringLiteral("tmp"));
    if (!QDir().mkpath(base))
        return nullptr;
    // QTemporaryDir removes the directory when the returned owner is destroyed.
    auto directory = std::make_unique<QTemporaryDir>(QDir(base).filePath(name + QStringLiteral("-XXXXXX")));
    if (!directory->isValid())
        return nullptr;
    return directory;
}

QString uniqueSocketName(const QString &prefix)
{
    return prefix + QUuid::createUuid().toString(QUuid::Id128);
}

} // namespace zolv::engine::contracts

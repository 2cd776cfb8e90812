#pragma once

// Small tests every part of the scan makes.
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QString>

#include <atomic>

namespace zolv::engine {

inline bool scanCancelled(const std::atomic<bool> *cancel) { return cancel && cancel->load(std::memory_order_acquire); }

inline bool scanStopped(QDeadlineTimer deadline, const std::atomic<bool> *cancel)
{
    return scanCancelled(cancel) || deadline.hasExpired();
}

// The module suffix, in any letter case.
inline bool hasVst3Suffix(const QString &path)
{
    return QFileInfo(path).suffix().compare(QLatin1String("vst3"), Qt::CaseInsensitive) == 0;
}

} // namespace zolv::engine

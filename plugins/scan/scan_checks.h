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

// The module suffix, in any letter case, after a name: "$HOME/.vst3" is the folder of the
// per-user plug-ins, not a module.
inline bool hasVst3Suffix(const QString &path)
{
    const QString name = QFileInfo(path).fileName();
    return name.size() > 5 && name.endsWith(QLatin1String(".vst3"), Qt::CaseInsensitive);
}

} // namespace zolv::engine

#pragma once

#include <QString>

namespace zolv::desktop {

// Classes of engine operations by their exact, case-sensitive op string.
bool isTrackedOperation(const QString &op);
bool isAudioControlOperation(const QString &op);
bool isAudioStopOperation(const QString &op);
bool isAlwaysAllowedOperation(const QString &op);
bool isEpochOperation(const QString &op);
bool isValueDroppingOperation(const QString &op);
bool isPreparationReleasingOperation(const QString &op);
bool isReserveOperation(const QString &op);
bool isLongOperation(const QString &op);

} // namespace zolv::desktop

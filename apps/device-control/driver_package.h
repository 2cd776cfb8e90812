#pragma once

#include <QString>

namespace zolv::devicecontrol {

struct DeviceControlRun;
struct DeviceKind;
class DeviceWorld;

// The outcome of the package checks: the INF's full path when every check passed, else the exit
// code the run ends with (its messages written).
struct DriverPackageCheck {
    bool passed = false;
    int exitCode = 0;
    QString fullPath;
};

// Proves that the INF is the signed package of the run's device kind, in four labelled steps;
// a failing device step throws DeviceOperationFailure.
DriverPackageCheck checkDriverPackage(DeviceControlRun &run, const QString &infArgument);
// The INF is the kind's package: class MEDIA, one model line naming the kind's install section and
// hardware id, the kind's catalog.
bool infDescribesExpectedPackage(const QString &infPath, const DeviceKind &kind);
// A published package in the system's INF folder that is the cable vendor's (false for the own kind).
bool isVbCableOemInf(const QString &oemInfName, const DeviceKind &kind, const DeviceWorld &world);

} // namespace zolv::devicecontrol

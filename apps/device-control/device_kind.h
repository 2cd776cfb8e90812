#pragma once

#include <QString>

namespace zolv::devicecontrol {

// The two kinds of root audio device this program manages, chosen once per run: the system's own
// virtual audio device, or the cable vendor's device when "--vb-cable" is given.
struct DeviceKind {
    QString hardwareId;
    QString modelSection;
    QString installSection;
    QString catalogFile;
    QString deviceName;
    bool isVbCable = false;
    QString instanceIdPrefix;
    QString word; // names the kind in messages
};

const DeviceKind &ownDeviceKind();
const DeviceKind &vbCableDeviceKind();

} // namespace zolv::devicecontrol

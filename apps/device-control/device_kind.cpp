/*
 * Holds one constant description per device kind, built on the first call and shared by reference
 * until exit. The fields are filled by position and seven of them are strings, so a swapped pair
 * would still compile.
 */
#include "apps/device-control/device_kind.h"

namespace zolv::devicecontrol {

const DeviceKind &ownDeviceKind()
{
    // The instance id prefix needs capitals and its closing backslash, because
    // isExactManagedInstanceId upper-cases only the text it is given.
    static const DeviceKind kind{QStringLiteral("Root\\ZolvVirtualAudioV1"),
                                 QStringLiteral("Zolv.NTamd64.10.0...22000"),
                                 QStringLiteral("Install"),
                                 QStringLiteral("ZolvVirtualAudio.cat"),
                                 QStringLiteral("ZolvVirtualAudioV1"),
                                 false,
                                 QStringLiteral("ROOT\\ZOLVVIRTUALAUDIOV1\\"),
                                 QStringLiteral("Zolv")};
    return kind;
}

const DeviceKind &vbCableDeviceKind()
{
    // The true here is what lets waitForDeviceReady try its one restart.
    static const DeviceKind kind{QStringLiteral("VBAudioVACWDM"),
                                 QStringLiteral("VBAudioVACWDM.NTamd64.10.0...16299"),
                                 QStringLiteral("VBCableInst.NTamd64"),
                                 QStringLiteral("vbaudio_cable64_win10.cat"),
                                 QStringLiteral("VBAudioVACWDM"),
                                 true,
                                 QStringLiteral("ROOT\\VBAUDIOVACWDM\\"),
                                 QStringLiteral("VB-CABLE")};
    return kind;
}

} // namespace zolv::devicecontrol

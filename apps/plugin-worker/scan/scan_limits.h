#pragma once

#include <stdexcept>

// What a module scan accepts of a module before it gives up: more factory classes than this ends the
// scan with "limits" before any class is created; implausible bus or parameter information aborts
// the whole scan through ScanLimitBroken, whose text the exception report carries.
namespace zolv::plugin::scan {

inline constexpr int kMaxFactoryClasses = 512;
inline constexpr unsigned kMaxAudioBusesPerDirection = 64;
inline constexpr unsigned kMaxBusChannels = 64;
inline constexpr unsigned kMaxParameters = 16384;

// The sizes of the processing setup a class must accept to be usable.
inline constexpr double kScanSampleRate = 48000.0;
inline constexpr int kScanMaxSamplesPerBlock = 128;

inline constexpr char kTooManyClassesText[] = "too many factory classes";
inline constexpr char kInvalidBusCountText[] = "invalid audio bus count";
inline constexpr char kInvalidBusInformationText[] = "invalid audio bus information";
inline constexpr char kInvalidParameterCountText[] = "invalid parameter count";
inline constexpr char kInvalidParameterInformationText[] = "invalid parameter information";
inline constexpr char kInvalidDefaultValueText[] = "invalid default parameter value";

class ScanLimitBroken : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace zolv::plugin::scan

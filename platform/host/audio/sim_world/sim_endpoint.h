#pragma once

#include "platform/host/audio/sim_world/sim_capture_source.h"
#include "platform/host/audio/sim_world/sim_endpoint_facts.h"
#include "platform/host/vocabulary/wave_format.h"

#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <string>
#include <vector>

namespace zolv::platform::host {

// Endpoint descriptions of the simulated audio world: what a device offers (formats, periods,
// buffers, clock) and how it misbehaves (clock skew, a scaled clock position). Plain data; a world
// is built from a list of them, by hand or from its JSON description.

enum class SimFlow : std::uint8_t { Render = 0, Capture = 1 };

// Endpoint states by value: active, disabled, not present, unplugged.
inline constexpr std::uint32_t kEndpointActive = 1;
inline constexpr std::uint32_t kEndpointDisabled = 2;
inline constexpr std::uint32_t kEndpointNotPresent = 4;
inline constexpr std::uint32_t kEndpointUnplugged = 8;

struct SimFormat {
    std::uint32_t rate = 48000;
    std::uint16_t channels = 2;
    bool isFloat = true;
    std::uint16_t containerBits = 32;
    std::uint16_t validBits = 32;
    bool extensible = true;
    std::uint32_t channelMask = 3; // extensible only

    // A task-allocator record of this format; null when the allocation fails.
    WaveFormatPtr make() const;
    // Whether `format` describes this format (tag form, rate, channels, bits and sample kind).
    bool matches(const WAVEFORMATEX &format) const;
};

struct SimEndpoint {
    std::u16string id;
    SimFlow flow = SimFlow::Render;
    std::uint32_t state = kEndpointActive;
    QString friendlyName;
    QString hardwareIdentity = QStringLiteral("PCI:sim"); // "BT:…" marks a Bluetooth endpoint
    // The system's volume control of a render endpoint: master scalar 0 … 1 and mute.
    float masterVolume = 1.0f;
    bool muted = false;
    // Per-channel scalars of the volume control; empty: every channel at the master level.
    std::vector<float> channelVolumes;
    // What a loopback stream of a render endpoint hears of the endpoint's render clients: their sum
    // times the gain, and nothing for the first milliseconds after it started (a late loopback).
    float loopbackGain = 1.0f;
    std::uint32_t loopbackDeafMs = 0;

    SimFormat mixFormat;
    std::vector<SimFormat> exclusiveFormats; // accepted in exclusive mode; none: exclusive refused
    bool exclusiveAllowed = true;
    std::int64_t defaultPeriod100ns = 100000;
    std::int64_t minimumPeriod100ns = 30000;
    // Exclusive alignment rule: when set, an exclusive buffer of any other size is refused as not
    // aligned and the buffer size query reports this one.
    std::uint32_t alignedBufferFrames = 0;
    std::uint32_t maxBufferFrames = 32768 * 4;

    // Shared engine periods (frames); hasEnginePeriods false: the endpoint has no such interface.
    bool hasEnginePeriods = true;
    std::uint32_t defaultEnginePeriod = 480;
    std::uint32_t fundamentalPeriod = 48;
    std::uint32_t minEnginePeriod = 48;
    std::uint32_t maxEnginePeriod = 480;
    // What the current-period query reports: 0 = the period in force and the stream's own rate.
    std::uint32_t reportedEnginePeriod = 0;
    std::uint32_t reportedEngineRate = 0;
    // Shared buffer in frames; 0 = twice the period plus 2 ms.
    std::uint32_t sharedBufferFrames = 0;
    std::int64_t streamLatency100ns = 100000;

    // Device clock: frames advance at rate x (1 + skew); the reported position is further scaled
    // (a clock running 20 % fast reports 1.2).
    bool hasClock = true;
    double clockSkewPpm = 0.0;
    double clockPositionScale = 1.0;

    // What a capture endpoint hears and how it hands it out.
    SimCaptureSource capture;

    // Role, jack, bus and identity facts, and how a device list shows the endpoint.
    SimEndpointFacts facts;

    // Rendered samples kept for inspection (the most recent ones), in seconds.
    double keptSeconds = 2.0;
    // When set, everything the endpoint plays is also written to this WAV file (32-bit float).
    QString wavPath;

    // Fills the description from a JSON object of the world description; unknown keys are ignored.
    // False with `error` when a value is malformed.
    static bool fromJson(const QJsonObject &object, SimEndpoint &endpoint, QString *error);
};

} // namespace zolv::platform::host

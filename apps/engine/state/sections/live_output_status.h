#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <array>
#include <cstdint>
#include <functional>

namespace zolv::engine {

// The fallback path's audio sink, used while the native engine is absent.
struct FallbackSinkFacts {
    bool exists = false;
    bool healthy = false; // no error and active or idle
    double processedUs = 0.0;
};

// What the live output status is built from: the output state list, the inventory, the engine's
// status report and the active endpoint transport.
struct LiveOutputFacts {
    QJsonArray sessionBindings; // "sessionBindings" of the state
    QJsonObject devices;        // the device inventory
    QJsonObject audioIo;        // the engine's status report
    QJsonObject virtualEndpoint; // the transport status ("sentFrames")
    QString outputId;
    bool nativeEngine = false;
    bool running = false;
    FallbackSinkFacts fallbackSink;
    std::array<std::uint64_t, 5> slotMixKeys{};
    std::function<QString(int slot)> slotEndpointId;
    std::function<bool(int slot)> slotReady;
};

// "liveOutputStatus": one route per live output binding and a summary that is the best of them.
QJsonObject liveOutputStatus(const LiveOutputFacts &facts);

} // namespace zolv::engine

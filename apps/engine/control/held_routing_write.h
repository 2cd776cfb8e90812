#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QLocalSocket>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>

namespace zolv::engine {

// A client's command whose routing write runs on the settings writer: its reply waits until the
// write is durable, and goes to the connection that asked.
struct HeldRoutingWrite {
    std::uint64_t number = 0;
    QString op;
    // Who asked: set when the reader holds the reply (generation 0 until then).
    QPointer<QLocalSocket> requester;
    QJsonValue requestId;
    quint64 ownerGeneration = 0;
    std::uint32_t faultEpoch = 0;
};

// A request admitted while a routing write was held, run in arrival order once it has ended; or the
// engine's own save that came meanwhile (`save` set), which answers nobody.
struct RequestBehindRoutingWrite {
    QString op;
    QJsonObject args;
    QJsonValue requestId;
    quint64 ownerGeneration = 0;
    std::function<void()> save;
};

// The commands held for a routing write and the requests waiting behind them.
struct RoutingWriteGate {
    std::optional<HeldRoutingWrite> held;
    std::deque<RequestBehindRoutingWrite> waiting;
    std::uint64_t count = 0;
    // The client's command running now: only its own routing write may be held (not one of an
    // operation it runs inside itself).
    QString holdingOp;
};

} // namespace zolv::engine

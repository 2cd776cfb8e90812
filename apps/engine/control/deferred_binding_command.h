#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QLocalSocket>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <memory>

namespace zolv::engine {

class AudioSessionLease;
class WasapiAudio;
struct DeferredPathOpening;

// A client's binding command whose new devices open off the control thread. The command ran once,
// found devices to open and was held; once they are open it runs again and takes them, and its
// reply goes to the connection that asked.
struct DeferredBindingCommand {
    std::uint64_t number = 0;
    QString op;
    QJsonObject args;
    int round = 1;
    // Who asked: set when the reader holds the reply (generation 0 until then).
    QPointer<QLocalSocket> requester;
    QJsonValue requestId;
    quint64 ownerGeneration = 0;
    std::uint32_t faultEpoch = 0;
    // The engine the paths were made for; the lease keeps it alive while they open, since their
    // render threads read its mute bytes.
    WasapiAudio *engine = nullptr;
    std::shared_ptr<AudioSessionLease> lease;
    std::shared_ptr<DeferredPathOpening> opening; // opened on the pool; comes back through the Runtime's mailbox
};

} // namespace zolv::engine

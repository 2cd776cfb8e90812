#pragma once

#include "apps/engine/control/control_connection.h"
#include "apps/engine/control/state_message_text.h"
#include "platform/host/local_server.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QJsonObject>

#include <functional>
#include <memory>
#include <optional>

namespace zolv::engine {

// The Runtime's control channel (runtime_control.cpp, runtime_replies.cpp): the socket server, the
// one client's connection, its pending output and the last state sent, and the orderly quit. Main
// thread only.
struct RuntimeControlChannel {
    std::unique_ptr<platform::host::LocalServer> server = std::make_unique<platform::host::LocalServer>();
    std::optional<ControlConnection> connection;
    QByteArray pendingOutput;
    // The pending state was forced: the next message written to the client must follow it.
    bool stateOwedBeforeReply = false;
    QJsonObject lastSentState;
    StateSectionTexts lastSentTexts;
    quint64 stateRevision = 0;
    bool drainingForQuit = false;
    bool quitScheduled = false;
    std::function<void(int)> quit = [](int code) { QCoreApplication::exit(code); };
    // The text of the last state message, section by section, for the next one to reuse.
    mutable StateMessageText stateMessageText;
};

} // namespace zolv::engine

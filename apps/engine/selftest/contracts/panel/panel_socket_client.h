#pragma once

#include "apps/engine/selftest/contracts/panel/reply_reader.h"

#include <QJsonObject>
#include <QLocalSocket>
#include <QString>

namespace zolv::engine {

class Runtime;

namespace contracts {

// The contracts' own small control client over a real local socket, its replies read by a
// ReplyReader. Every wait dispatches events in 5 ms slices for at most 3000 ms.
class PanelSocketClient
{
public:
    // Starts connecting to `name` (the reader attached first); false when the name has no path.
    bool open(const QString &name);
    // Connects to `name`, on which `runtime` listens; true once the runtime holds the connection as
    // its live client.
    bool connectTo(const Runtime &runtime, const QString &name);
    // One request line: `id`, `op`, `args`, the runtime's `engineInstance` and its `ownerGeneration`
    // as a decimal string.
    bool send(const Runtime &runtime, int id, const QString &op, const QJsonObject &args);
    // True once `count` acknowledgements arrived.
    bool awaitAcks(qsizetype count);
    // Disconnects; true once the runtime holds no live client.
    bool disconnectFrom(const Runtime &runtime);

    const ReplyReader &replies() const { return m_reader; }

private:
    ReplyReader m_reader;
    QLocalSocket m_socket;
};

} // namespace contracts
} // namespace zolv::engine

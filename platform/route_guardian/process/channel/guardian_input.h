#pragma once

#include <QByteArray>

namespace zolv::platform::route_guardian {

// The guardian's standard input, read without ever blocking: each poll asks the pipe how many bytes
// wait and reads at most 4,096 of them into the buffer. A failed query or read, a hang-up with nothing
// waiting, or a buffer beyond 65,536 bytes ends the input for good.
class GuardianInput
{
public:
    explicit GuardianInput(int descriptor);

    // False once the input has ended.
    bool poll();
    bool ended() const { return m_ended; }
    QByteArray &buffer() { return m_buffer; }
    const QByteArray &buffer() const { return m_buffer; }

private:
    int m_descriptor;
    QByteArray m_buffer;
    bool m_ended = false;
};

} // namespace zolv::platform::route_guardian

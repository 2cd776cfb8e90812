/*
 * Cuts a growing buffer into lines, moving a start offset past each one taken.
 */
#include "apps/engine/control/control_connection.h"

#include "apps/engine/base/engine_limits.h"

namespace zolv::engine {

void ControlLineFramer::append(const QByteArray &bytes)
{
    m_input.append(bytes);
}

ControlLineFramer::Framing ControlLineFramer::takeLine(QByteArray *line)
{
    // After 10 bytes without a line feed, the next search starts at byte 10.
    const qsizetype lineEnd = m_input.indexOf('\n', m_lineStart + m_searched);
    if (lineEnd < 0) {
        m_input.remove(0, m_lineStart);
        m_lineStart = 0;
        m_searched = m_input.size();
        return m_searched >= kControlReadBufferBytes ? Framing::Overlong : Framing::Incomplete;
    }
    // A finished line is measured here, an unfinished one against the read buffer size above.
    const qsizetype length = lineEnd - m_lineStart;
    if (length > kMaxRequestLineBytes)
        return Framing::Overlong;
    *line = m_input.sliced(m_lineStart, length);
    m_lineStart = lineEnd + 1;
    m_searched = 0;
    return Framing::Line;
}

qsizetype ControlLineFramer::pendingBytes() const
{
    return m_input.size() - m_lineStart;
}

} // namespace zolv::engine

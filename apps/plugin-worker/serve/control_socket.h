#pragma once

#include <QtGlobal>

// The worker's end of the control socket: peeks that never block, reads of what a peek reported,
// blocking writes that never raise SIGPIPE.
namespace zolv::plugin {

// Bytes ready to read; false when the socket failed, or hung up with nothing left.
bool peekSocket(int socket, qsizetype &available);
// At most `size` bytes without waiting: the count read, 0 at the end, -1 on failure or nothing ready.
qsizetype readSocket(int socket, void *buffer, qsizetype size);
// All bytes, in writes of at most `piece` bytes; false on failure or a write that wrote nothing.
bool writeSocket(int socket, const void *buffer, qsizetype size, qsizetype piece);

} // namespace zolv::plugin

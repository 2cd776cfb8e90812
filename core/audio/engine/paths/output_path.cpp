/*
 * Tears a path down: signals stop, joins the render thread, and only then releases the stream it
 * uses.
 */
#include "core/audio/engine/paths/output_path.h"

#include <QtGlobal>

namespace zolv::engine {

OutputPath::~OutputPath()
{
    startFlag.store(0);
    if (stopEvent)
        stopEvent->set();
    if (thread.joinable() && !thread.join())
        qFatal("Output path destroyed on its own render thread");
    if (stream)
        stream->release();
}

} // namespace zolv::engine

#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>

namespace zolv::engine {

// Session commits and plug-in state capture: what the gates, the deferred scene save and the plug-in
// capture poll read and call. Main thread only.
class SessionCommits
{
public:
    virtual ~SessionCommits() = default;
    // A background plug-in scene store exists and has not finished.
    virtual bool isSceneStoreRunning() const = 0;
    // A plug-in state capture is held.
    virtual bool isCapturePending() const = 0;
    // The held capture is committing its captured states.
    virtual bool isCaptureCommitting() const = 0;
    // The plug-in capture poll: true when some instance reported a finished capture.
    virtual bool pluginCaptureFinished() = 0;
    // Finishes the prepared session change once its plug-ins are ready.
    virtual void finishPreparedSessionChange() = 0;
};

} // namespace zolv::engine

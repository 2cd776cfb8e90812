#pragma once

#include <QObject>

#include <functional>

namespace zolv::desktop {

// Asks the platform for the microphone permission before audio may start, and reports the answer.
// The platform's calls sit behind an `Api` so tests (and platforms without a prompt) can answer
// themselves. GUI thread only.
class MicrophonePermissionGate : public QObject
{
public:
    // The outcome the platform reports for the microphone.
    enum class Status { Undetermined, Granted, Denied };

    struct Api
    {
        std::function<Status()> status;
        // Starts the platform's request; calls the completion later, in the context object's thread.
        std::function<void(QObject *context, std::function<void(Status)> completion)> request;
    };

    // The platform's Api. The desktop platforms this program runs on need no prompt: the status is
    // Granted at once and a request completes with Granted.
    static Api systemApi();

    MicrophonePermissionGate(QObject *parent, Api api);
    ~MicrophonePermissionGate() override;

    // True when the permission is granted. Otherwise starts one request (unless one is outstanding)
    // whose answer goes to `resolved`, and returns false.
    bool admit(std::function<void(bool granted)> resolved);
    bool pending() const { return m_requesting || bool(m_completion); }

private:
    std::function<Status()> m_status;
    std::function<void(QObject *, std::function<void(Status)>)> m_request;
    std::function<void(bool)> m_completion;
    bool m_requesting = false;
};

} // namespace zolv::desktop

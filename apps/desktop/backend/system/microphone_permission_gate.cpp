/*
 * Lets the caller go on at once when the microphone is granted, and otherwise runs one request and
 * delivers its answer later. admit() stores the caller's completion, and pending() stays true
 * until the queued answer takes it out again.
 */
#include "apps/desktop/backend/system/microphone_permission_gate.h"

#include <QMetaObject>
#include <QPointer>

namespace zolv::desktop {

MicrophonePermissionGate::Api MicrophonePermissionGate::systemApi()
{
    Api api;
    api.status = [] { return Status::Granted; };
    api.request = [](QObject *context, std::function<void(Status)> completion) {
        QMetaObject::invokeMethod(context, [completion = std::move(completion)] { completion(Status::Granted); }, Qt::QueuedConnection);
    };
    return api;
}

MicrophonePermissionGate::MicrophonePermissionGate(QObject *parent, Api api)
    : QObject(parent)
    , m_status(std::move(api.status))
    , m_request(std::move(api.request))
{
}

MicrophonePermissionGate::~MicrophonePermissionGate()
{
    // The callables may hold references into the owner; drop them before the object goes.
    m_completion = nullptr;
    m_request = nullptr;
    m_status = nullptr;
}

bool MicrophonePermissionGate::admit(std::function<void(bool granted)> resolved)
{
    if (m_status() == Status::Granted)
        return true;
    // The earlier request keeps its own completion; the `resolved` of this call is dropped and
    // never called.
    if (pending())
        return false;
    m_completion = std::move(resolved);
    m_requesting = true;
    // The answer may come after the gate is gone, so it is checked both on arrival and again in
    // the queued call.
    QPointer<MicrophonePermissionGate> self(this);
    // The answer always arrives after the asking call returned, even from an Api that answers at once.
    m_request(this, [self](Status status) {
        if (!self)
            return;
        QMetaObject::invokeMethod(
            self.data(),
            [self, status] {
                if (!self || !self->m_completion)
                    return;
                // Moved to a local and the state cleared first, so the completion can call admit()
                // again and start a new request.
                const std::function<void(bool)> completion = std::move(self->m_completion);
                self->m_completion = nullptr;
                self->m_requesting = false;
                completion(status == Status::Granted);
            },
            Qt::QueuedConnection);
    });
    return false;
}

} // namespace zolv::desktop

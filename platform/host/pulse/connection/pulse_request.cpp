/*
 * Turns libpulse's asynchronous answers into blocking calls: the callback stores the outcome in
 * the caller's request and wakes it, and the waiting side then translates the stored code into an
 * HRESULT.
 */
#include "platform/host/pulse/connection/pulse_request.h"

#include <pulse/pulseaudio.h>

namespace zolv::platform::host {

void PulseRequest::finish(int errorCode)
{
    // The outcome is stored before the wake, so a woken waiter finds both fields set.
    error = errorCode;
    done = true;
    connection.wakeWaiters();
}

void finishPulseRequest(pa_context *context, int success, void *userdata)
{
    static_cast<PulseRequest *>(userdata)->finish(success ? 0 : pa_context_errno(context));
}

HRESULT awaitPulseRequest(const PulseConnection &connection, pa_operation *operation, PulseRequest &request,
                          int timeoutMs)
{
    // A null operation means the request was not sent and no callback will come, so the context's
    // error is reported without waiting.
    if (!operation)
        return hresultOfPulseError(pa_context_errno(connection.context()));
    const bool done = connection.waitUntil([&] { return request.done; }, timeoutMs);
    if (!done)
        pa_operation_cancel(operation);
    pa_operation_unref(operation);
    if (!done)
        return AUDCLNT_E_SERVICE_NOT_RUNNING;
    return hresultOfPulseError(request.error);
}

HRESULT hresultOfPulseError(int error)
{
    switch (error) {
    case PA_OK:
        return S_OK;
    case PA_ERR_NOENTITY:
        return E_ELEMENT_NOT_FOUND;
    case PA_ERR_ACCESS:
        return E_ACCESSDENIED;
    case PA_ERR_INVALID:
        return E_INVALIDARG;
    case PA_ERR_CONNECTIONREFUSED:
    case PA_ERR_CONNECTIONTERMINATED:
    case PA_ERR_KILLED:
    case PA_ERR_TIMEOUT:
    case PA_ERR_BADSTATE:
        return AUDCLNT_E_SERVICE_NOT_RUNNING;
    default:
        return E_FAIL;
    }
}

} // namespace zolv::platform::host

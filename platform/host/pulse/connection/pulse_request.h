#pragma once

#include "platform/host/pulse/connection/pulse_connection.h"
#include "platform/host/vocabulary/hresult.h"

struct pa_context;
struct pa_operation;

namespace zolv::platform::host {

// One request to the server that a thread other than the library's waits for: the library's
// callback records the outcome in it and wakes the waiter. Derive to carry what the answer holds.
struct PulseRequest {
    explicit PulseRequest(const PulseConnection &connection)
        : connection(connection)
    {
    }
    virtual ~PulseRequest() = default;

    // Library thread: the answer is complete; `error` is libpulse's code (0: none).
    void finish(int error);

    const PulseConnection &connection;
    bool done = false;
    int error = 0;
};

// The success callback of a set or write, with its PulseRequest as userdata.
void finishPulseRequest(pa_context *context, int success, void *userdata);

// The library's lock held: waits until the request is done, the connection dies or `timeoutMs`
// pass. A request that did not finish is cancelled (its callback never runs afterwards). S_OK, or
// the failure as the host layer reports it.
HRESULT awaitPulseRequest(const PulseConnection &connection, pa_operation *operation, PulseRequest &request,
                          int timeoutMs);

// libpulse's error code as the host layer reports it: an unknown entity is 0x80070490, a server
// that is gone or does not answer AUDCLNT_E_SERVICE_NOT_RUNNING.
HRESULT hresultOfPulseError(int error);

} // namespace zolv::platform::host

#pragma once

#include <QString>

namespace zolv::engine {

class AudioSessionLease;
struct AudioDeviceRequest;
struct InitialBindingError;

// The slow steps of building one audio session, run by the device work's preparation thread in this
// order while nothing fails and the start is not cancelled. The device work owns the order, the
// cancellation checks and the result; an implementation only does each step.
//
// Thread use: the preparation thread only (one job at a time).
class SessionPreparation
{
public:
    virtual ~SessionPreparation() = default;
    // Normalises the request's document and builds its module-backed effects into the lease.
    virtual bool buildModules(AudioDeviceRequest &request, AudioSessionLease &lease, QString &error) = 0;
    // Creates the lease's endpoint transport, engine and empty preparation record (none opened).
    virtual void createSession(AudioDeviceRequest &request, AudioSessionLease &lease) = 0;
    // Monitor volume and the engine's native session.
    virtual bool beginSession(AudioDeviceRequest &request, AudioSessionLease &lease, QString &error) = 0;
    // Graph, monitor stage and the first devices, into the lease's record.
    virtual bool prepareInitialAudio(AudioDeviceRequest &request, AudioSessionLease &lease, QString &error) = 0;
    // After the steps: the record's first invalid output binding, and whether the engine's last
    // native start failed (a retry may succeed).
    virtual InitialBindingError bindingError(const AudioSessionLease &lease) const;
    virtual bool lastStartFailed(const AudioSessionLease &lease) const;
};

} // namespace zolv::engine

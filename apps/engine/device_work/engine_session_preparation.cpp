/*
 * Carries out the stages of building an audio session inside a lease, from the values in a start
 * request. Modules are built into the lease, createSession makes the transport, engine and record,
 * beginSession sets up the engine, and prepareInitialAudio gives it graph and bindings. The last
 * two use the engine without a check, so createSession has to come before them.
 */
#include "apps/engine/device_work/engine_session_preparation.h"

#include "apps/engine/device_work/audio_device_request.h"
#include "apps/engine/device_work/audio_session_lease.h"
#include "core/audio/engine/bindings/preparation_record.h"
#include "core/audio/engine/engine_data.h"
#include "core/audio/engine/wasapi_audio.h"
#include "core/audio/graph/application/session_graph_application.h"
#include "core/audio/graph/module_building/native_module_builder.h"
#include "core/session/document/default_session_document.h"
#include "core/session/document/session_normalisation.h"

namespace zolv::engine {

namespace {

// Every module of an audio session runs at the engine's rate, in stereo, in blocks of up to 1024.
constexpr zolv::modules::ModuleFormat kSessionModuleFormat{48000, 2, 1024};

} // namespace

EngineSessionPreparation::EngineSessionPreparation(platform::host::Services &services,
                                                   platform::host::EndpointDevices *devices, TransportFactory makeTransport)
    : m_services(services),
      m_devices(devices),
      m_makeTransport(std::move(makeTransport))
{
}

bool EngineSessionPreparation::buildModules(AudioDeviceRequest &request, AudioSessionLease &lease, QString &error)
{
    // Normalisation starts from the default document and works on a local one; the request's
    // document is only its input.
    QJsonObject document = session::defaultSessionDocument();
    if (!session::normalizeSessionDocument(document, request.sessionDocument, error))
        return false;
    // The built instances go into the lease, whose teardown frees them after the engine that may
    // use them.
    return session::buildNativeEffectModules(document, request.graphSpec, request.moduleInstances,
                                             lease.moduleInstances, error, kSessionModuleFormat);
}

void EngineSessionPreparation::createSession(AudioDeviceRequest &request, AudioSessionLease &lease)
{
    // Without a factory the lease has no transport, and the later steps accept that.
    if (m_makeTransport)
        lease.transport = m_makeTransport(lease.haltFlagAddress(), request.ownershipWord);
    // The engine gets the address of the lease's own halt byte, so it must not outlive the lease.
    // A new lease is halted, so the engine begins under the mute.
    lease.engine = std::make_unique<WasapiAudio>(lease.haltFlagAddress(), request.ownershipWord, request.stopContext,
                                                 request.stamp.sequence, m_services);
    lease.engine->data().endpointDevices = m_devices;
    lease.record = makePreparationRecord();
}

bool EngineSessionPreparation::beginSession(AudioDeviceRequest &request, AudioSessionLease &lease, QString &error)
{
    // A refused volume skips the session start, and `error` then holds the volume's reason.
    return lease.engine->setMonitorVolume(request.monitorVolume, &error)
        && lease.engine->beginPreparationSession(request.mixSettings, error, request.exclusiveLowLatency);
}

bool EngineSessionPreparation::prepareInitialAudio(AudioDeviceRequest &request, AudioSessionLease &lease,
                                                   QString &error)
{
    const std::vector<OutputBinding> outputs = engineOutputBindings(request.outputClaims);
    DeviceRecord device;
    device.microphoneSourceKey = request.sourceIdHashes[0];
    lease.record->roleIds = SessionGraphApplication::roleKeys();
    // The transport and the slot mixes are passed together or not at all: with a mask of 0 both
    // pointers are null even if a transport exists.
    const bool withTransport = request.endpointSlotMask != 0 && lease.transport;
    return lease.engine->prepareInitialAudio(*lease.record, request.graphSpec, device, request.inputClaims, outputs,
                                             error, withTransport ? lease.transport->native() : nullptr,
                                             withTransport ? &request.endpointSlotMixHash : nullptr);
}

// Before createSession there is no record, and the result is a default, empty error.
InitialBindingError EngineSessionPreparation::bindingError(const AudioSessionLease &lease) const
{
    if (!lease.record)
        return {};
    const InitialOutputBindingError &source = lease.record->bindingError;
    return InitialBindingError{source.reason, std::uint32_t(source.bindingIndex), source.left, source.right,
                               source.mixPresent};
}

bool EngineSessionPreparation::lastStartFailed(const AudioSessionLease &lease) const
{
    // A lease without an engine reports false, since no start was tried on it.
    return lease.engine && lease.engine->lastStartFailed();
}

} // namespace zolv::engine

/*
 * Answers each question by loading atomics and looking up the plan posted under the current key;
 * nothing here changes the engine. Results are sorted into success, device-class failure and other
 * failure. An output path's own failure counts once it is published under the current owner's
 * token. The two device-loss questions first require currentBindingValid, so a failure of another
 * kind outranks a lost device.
 */
#include "core/audio/engine/engine_data.h"

// The read-only questions the runtime's fault handling, recovery and device-change handlers ask
// about the engine's plans and owners. Control threads.
namespace zolv::engine {

namespace {

using Data = WasapiAudio::Data;
using platform::host::HRESULT;

// Failures blamed on the device or the audio service. A failed result outside these three makes
// currentBindingValid return false.
bool deviceClassFailure(HRESULT result)
{
    return result == platform::host::AUDCLNT_E_DEVICE_INVALIDATED || result == platform::host::AUDCLNT_E_DEVICE_IN_USE
        || result == platform::host::AUDCLNT_E_SERVICE_NOT_RUNNING;
}

bool preparationCancelled(const Data &data)
{
    return data.preparationCancel && data.preparationCancel->isSet();
}

// Null both for an unknown key and for an entry holding a null pointer. The result is borrowed
// from the table's shared_ptr, so it must not outlive that entry.
template <typename Plan>
const Plan *currentPlan(const std::unordered_map<std::uint64_t, std::shared_ptr<Plan>> &table, std::uint64_t key)
{
    const auto found = table.find(key);
    return found == table.end() ? nullptr : found->second.get();
}

// The owner record of a path or of the engine has published its fault under the current owner:
// same owner, armed and settled with the latched word's token, no cancel pending.
bool publishedUnderOwner(const Data &data, const AudioOwnerState *record)
{
    if (!record || !data.ownerWord || !data.ownerState || preparationCancelled(data))
        return false;
    // Loaded once, so the flags and the token compared below belong to the same word.
    const std::uint64_t word = data.ownerWord->load();
    if (!(ownership::flagsOf(word) & ownership::kLatched) || ownership::isSaturated(word))
        return false;
    const std::uint32_t state = record->state.load();
    return record->ownerId == data.ownerState->ownerId && owner::phaseOf(state) == owner::kPhaseArmed
        && owner::stepOf(state) == owner::kStepSettled && owner::tokenOf(state) == ownership::tokenOf(word);
}

// An output path's failure: its published owner failure, else its last result.
HRESULT outputFailure(const Data &data, const OutputPath &path)
{
    return publishedUnderOwner(data, path.ownerState.get()) ? path.failureResult.load() : path.lastResult.load();
}

bool acceptable(HRESULT result)
{
    return !platform::host::failed(result) || deviceClassFailure(result);
}

} // namespace

bool WasapiAudio::isRunning() const
{
    return m_data->running.load() != 0;
}

bool WasapiAudio::lastStartFailed() const
{
    return m_data->lastStartFailed.load() != 0;
}

// Needs both the flag and the timeout code: once hresult holds another result, the answer turns
// false even with the flag still set.
bool WasapiAudio::controlAckTimedOut() const
{
    return m_data->acknowledgementTimedOut.load() != 0 && m_data->hresult.load() == platform::host::E_OPERATION_TIMEOUT;
}

// Looks at the engine's own record first, then at the posted plan's output paths; input paths are
// not consulted. Timeouts and device-class failures do not count as confirmed.
bool WasapiAudio::confirmedPathFailure() const
{
    const Data &data = *m_data;
    if (!data.ownerWord || !data.ownerState || data.ownerState->ownerId == 0 || preparationCancelled(data))
        return false;
    const auto otherFailure = [](HRESULT code) {
        return platform::host::failed(code) && !deviceClassFailure(code) && code != platform::host::E_OPERATION_TIMEOUT;
    };
    if (publishedUnderOwner(data, data.ownerState.get()) && data.nonDeviceFailure.load()
        && otherFailure(data.ownerFailureCode.load()))
        return true;
    if (const OutputPlan *plan = currentPlan(data.outputPlans, data.postedOutputPlanKey))
        for (const auto &path : plan->paths)
            if (path && publishedUnderOwner(data, path->ownerState.get()) && otherFailure(path->failureResult.load()))
                return true;
    return false;
}

// Inputs are judged by their last result, outputs by outputFailure, which prefers a published
// failure. Absent plans and null paths pass, so without any plan the answer depends on
// nonDeviceFailure alone.
bool WasapiAudio::currentBindingValid() const
{
    const Data &data = *m_data;
    if (data.nonDeviceFailure.load())
        return false;
    if (const InputPlan *plan = currentPlan(data.inputPlans, data.postedInputPlanKey))
        for (const auto &path : plan->paths)
            if (path && !acceptable(path->lastResult.load()))
                return false;
    if (const OutputPlan *plan = currentPlan(data.outputPlans, data.postedOutputPlanKey))
        for (const auto &path : plan->paths)
            if (path && !acceptable(outputFailure(data, *path)))
                return false;
    return true;
}

// True when at least one path has published a device-class failure and no path has published
// another kind. With two paths, one published as invalidated and one with nothing published, the
// output is lost.
bool WasapiAudio::outputDeviceLost() const
{
    const Data &data = *m_data;
    const OutputPlan *plan = currentPlan(data.outputPlans, data.postedOutputPlanKey);
    if (!currentBindingValid() || !plan || plan->paths.empty() || !data.ownerWord)
        return false;
    bool lost = false;
    for (const auto &path : plan->paths) {
        if (!path || !publishedUnderOwner(data, path->ownerState.get()))
            continue;
        const HRESULT failure = path->failureResult.load();
        if (deviceClassFailure(failure))
            lost = true;
        else if (platform::host::failed(failure))
            return false;
    }
    return lost;
}

// Several paths may share one device, so an id is added once, in path order. The list is empty
// when the binding is not valid.
QStringList WasapiAudio::failedInputDeviceIds() const
{
    const Data &data = *m_data;
    QStringList ids;
    const InputPlan *plan = currentPlan(data.inputPlans, data.postedInputPlanKey);
    if (!plan || !currentBindingValid())
        return ids;
    for (const auto &path : plan->paths)
        if (path && deviceClassFailure(path->lastResult.load()) && !ids.contains(path->deviceId))
            ids.append(path->deviceId);
    return ids;
}

} // namespace zolv::engine

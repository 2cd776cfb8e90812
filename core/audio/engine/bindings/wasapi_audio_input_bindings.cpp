/*
 * Turns a list of input bindings into an InputPlan and posts it to the engine. beginInputPlan
 * validates the list and picks one path per endpoint, shared from the running plan or newly made;
 * once the new ones are open, finishInputPlan adds captures and lanes, and postInputPlan submits
 * the result. applyInputBindings does this in one call, while beginInputBindings, openInputPaths
 * and finishInputBindings split it so that the caller can run the slow opening separately. A
 * refusal on the way posts nothing.
 */
#include "core/audio/engine/bindings/binding_support.h"
#include "core/audio/engine/bindings/input_bindings.h"
#include "core/audio/engine/bindings/output_bindings.h"
#include "core/audio/engine/commands/graph_command_operations.h"

#include <algorithm>

namespace zolv::engine {

using namespace platform::host;

namespace {

// The capture of the plan being built whose path was opened on `endpoint`.
InputCapture *captureFor(const InputPlan &plan, const std::u16string &endpoint)
{
    for (const auto &capture : plan.captures)
        if (capture->path->endpointId == endpoint)
            return capture.get();
    return nullptr;
}

// A running path of the posted plan on `endpoint`, to share.
std::shared_ptr<InputPath> runningPathFor(const InputPlan *running, const std::u16string &endpoint)
{
    if (!running)
        return nullptr;
    // A path that has stopped is passed over, so its endpoint gets a new one.
    for (const auto &path : running->paths)
        if (path && path->endpointId == endpoint && path->running.load())
            return path;
    return nullptr;
}

} // namespace

QString inputPathStartFailure(const InputPath &path)
{
    // If a path failed without a failure code in lastResult, E_FAIL keeps the message from showing
    // a success code.
    const HRESULT hr = failed(path.lastResult.load()) ? path.lastResult.load() : E_FAIL;
    if (hr == AUDCLNT_E_INVALID_DEVICE_PERIOD)
        return describeExclusivePeriodFailure(*path.stream);
    return QStringLiteral("输入设备无法准备 0x%1；原采集保持不变（独占与共享均失败）").arg(hexCode(hr));
}

std::unique_ptr<AudioOwnerState> WasapiAudio::Data::makePathOwnerState()
{
    auto state = std::make_unique<AudioOwnerState>();
    state->ownerId = ownerState->ownerId;
    // fetch_add reads and steps the counter in one operation, so paths made at the same time get
    // different generations.
    state->generation = nextPathGeneration.fetch_add(1);
    return state;
}

bool WasapiAudio::Data::sourceCapturedByApplication(std::uint64_t sourceKey) const
{
    // Free slots hold 0, so a sourceKey of 0 would match one; beginInputPlan refuses that key
    // before asking.
    return std::find(appCaptureSlots.begin(), appCaptureSlots.end(), sourceKey) != appCaptureSlots.end();
}

bool WasapiAudio::Data::sourceFedByEffectSlot(std::uint64_t sourceKey) const
{
    // One bit per slot: a mask of 5 means that slots 0 and 2 are occupied, and only their sources
    // are compared. The mask is read once so that the whole loop works on one state.
    const std::uint8_t playing = occupiedSlotMask.load();
    for (std::size_t slot = 0; slot < kEffectSlotCount; ++slot)
        if ((playing >> slot & 1) && playingSlotSources[slot] == sourceKey)
            return true;
    return false;
}

bool WasapiAudio::Data::runningOutputHasMainMonitor() const
{
    const auto entry = outputPlans.find(postedOutputPlanKey);
    if (entry == outputPlans.end() || !entry->second)
        return false;
    const auto &bindings = entry->second->bindings;
    return std::any_of(bindings.begin(), bindings.end(), [](const OutputBinding &binding) { return binding.mainMonitor; });
}

std::shared_ptr<PendingInputPlan> WasapiAudio::Data::beginInputPlan(const std::vector<InputBinding> &bindings,
                                                                    QString &error)
{
    const auto refuse = [&error](const QString &message) {
        error = message;
        return std::shared_ptr<PendingInputPlan>();
    };
    if (!engineTakesBindings(*this, QStringLiteral("会话处理图尚未准备，未打开输入端点"), error))
        return nullptr;
    if (bindings.size() > kMaxInputBindings)
        return refuse(QStringLiteral("物理输入数量超限"));

    // Plans the engine has retired go first; then the running plan is the one last posted.
    const InputPlan *runningPlan = runningPlanAfterRetirement(retiredInputPlans, inputPlans, postedInputPlanKey);

    const std::array<std::uint64_t, 3> sharedSources{musicSourceKey.load(), systemSourceKey.load(),
                                                    effectsSourceKey.load()};
    const session::SessionGraph *graph = installedGraphOf(*this);
    std::vector<std::u16string> endpoints;
    endpoints.reserve(bindings.size());
    for (std::size_t i = 0; i < bindings.size(); ++i) {
        const InputBinding &binding = bindings[i];
        const QByteArray id = strictEndpointId(binding.endpointId);
        // Key 0 has to be refused first: sharedSources and appCaptureSlots mark unused entries
        // with 0, so it would otherwise match one and be refused below with a misleading message.
        if (binding.sourceKey == 0 || id.isEmpty() || !channelInRange(binding.left) || !channelInRange(binding.right))
            return refuse(QStringLiteral("输入音源、端点或声道无效"));
        if (std::find(sharedSources.begin(), sharedSources.end(), binding.sourceKey) != sharedSources.end())
            return refuse(QStringLiteral("物理输入不能重复占用应用或音效音源标识"));
        if (sourceCapturedByApplication(binding.sourceKey))
            return refuse(QStringLiteral("此音源标识已由应用捕获占用"));
        if (sourceFedByEffectSlot(binding.sourceKey))
            return refuse(QStringLiteral("此音源标识已由音效播放槽占用"));
        if (graph && !graphCommands->hasSource(*graph, binding.sourceKey))
            return refuse(QStringLiteral("物理输入引用了不存在的音源"));
        const std::u16string endpoint = QString::fromUtf8(id).toStdU16String();
        // endpoints holds exactly the i earlier entries here, as the current one is added after
        // its checks. Two bindings may name the same device when sharesChannel finds no overlap,
        // but a source may appear only once.
        for (std::size_t earlier = 0; earlier < i; ++earlier) {
            if (bindings[earlier].sourceKey == binding.sourceKey)
                return refuse(QStringLiteral("同一音源不能绑定多个物理输入"));
            if (endpoints[earlier] == endpoint && sharesChannel(binding, bindings[earlier]))
                return refuse(QStringLiteral("同一物理输入声道不得被重复声明；请复用已有音源进行发送"));
        }
        endpoints.push_back(endpoint);
    }
    const auto occupiedAppSlots = std::count_if(appCaptureSlots.begin(), appCaptureSlots.end(),
                                                [](std::uint64_t key) { return key != 0; });
    const auto namedSharedSources = std::count_if(sharedSources.begin(), sharedSources.end(),
                                                  [](std::uint64_t key) { return key != 0; });
    // Physical, application and named shared sources count against one limit: 3 bindings, 2
    // occupied application slots and 1 shared source make 6.
    if (bindings.size() + std::size_t(occupiedAppSlots + namedSharedSources) > kMaxInputBindings)
        return refuse(QStringLiteral("物理输入与应用捕获的总音源数超限"));

    auto pending = std::make_shared<PendingInputPlan>();
    pending->plan = std::make_shared<InputPlan>();
    pending->plan->bindings = bindings;
    pending->plan->replacesDirectInput = 1;
    // Parallel to the bindings by index, so that finishInputPlan need not decode the ids again.
    pending->bindingEndpoints = endpoints;
    pending->services = &services;
    pending->devices = endpointDevices;
    // Only a lone primary microphone in mode 0, with a main monitor in the posted output plan,
    // asks for the ultra-low period; a second binding switches it off.
    const bool pairedMonitor = bindings.size() == 1 && bindings.front().primary
        && bindings.front().sourceKey == microphoneSourceKey.load() && mode.load() == 0 && runningOutputHasMainMonitor();
    for (std::size_t i = 0; i < bindings.size(); ++i) {
        const auto known = std::find_if(pending->endpoints.begin(), pending->endpoints.end(),
                                        [&](const PendingInputPlan::Endpoint &entry) { return entry.id == endpoints[i]; });
        // One entry per device, so several bindings on it lead to a single opening.
        if (known != pending->endpoints.end())
            continue;
        PendingInputPlan::Endpoint entry{endpoints[i], runningPathFor(runningPlan, endpoints[i]), false};
        if (!entry.path) {
            // Needed only when a new path has to be made; a plan built wholly from shared running
            // paths passes without these resources.
            if (!ownerWord || !ownerState || !preparationCancel || preparationCancel->isSet() || !endpointDevices)
                return refuse(QStringLiteral("输入安全资源未就绪，原采集保持不变"));
            entry.path = makeInputPath(bindings[i].endpointId, mode.load());
            entry.path->ultraLowRequested = pairedMonitor;
            entry.path->ownershipWord = ownerWord;
            entry.path->cancelSignal = preparationCancel;
            entry.path->ownerState = makePathOwnerState();
            // Marks the path as one this plan has to open; the opening steps leave shared paths
            // alone.
            entry.fresh = true;
        }
        pending->endpoints.push_back(std::move(entry));
    }
    return pending;
}

bool WasapiAudio::openInputPaths(PendingInputPlan &pending, QString &error)
{
    // Works from the pending plan alone, so it can run apart from the steps before and after it.
    // The services are held by plain pointer into the engine's data, which must outlive this call.
    // It stops at the first failure, and paths opened before that stay in the pending plan.
    for (const PendingInputPlan::Endpoint &entry : pending.endpoints) {
        if (entry.fresh && !entry.path->running.load() && !entry.path->start(*pending.services, *pending.devices)) {
            error = inputPathStartFailure(*entry.path);
            pending.openFailure = failed(entry.path->lastResult.load()) ? entry.path->lastResult.load() : E_FAIL;
            return false;
        }
    }
    return true;
}

std::shared_ptr<InputPlan> WasapiAudio::Data::finishInputPlan(PendingInputPlan &pending, QString &error)
{
    const auto refuse = [&error](const QString &message) {
        error = message;
        return std::shared_ptr<InputPlan>();
    };
    InputPlan &plan = *pending.plan;
    // The first binding of an endpoint creates its capture and later ones find it and add a lane.
    // This builds directly into pending.plan, so a refusal leaves that plan partly filled.
    for (std::size_t i = 0; i < plan.bindings.size(); ++i) {
        const InputBinding &binding = plan.bindings[i];
        const std::u16string &endpoint = pending.bindingEndpoints[i];
        InputCapture *capture = captureFor(plan, endpoint);
        if (!capture) {
            const auto entry = std::find_if(pending.endpoints.begin(), pending.endpoints.end(),
                                            [&](const PendingInputPlan::Endpoint &known) { return known.id == endpoint; });
            // A shared path the running plan gave up while the new ones opened is not taken over.
            if (entry == pending.endpoints.end() || (!entry->fresh && !entry->path->running.load()))
                return refuse(QStringLiteral("输入设备已改变，原采集保持不变"));
            plan.paths.push_back(entry->path);
            plan.captures.push_back(makeInputCapture(entry->path));
            capture = plan.captures.back().get();
        }
        // Tested only now because the channel count comes from the opened stream; a missing format
        // counts as 0 channels and refuses the binding.
        const WAVEFORMATEX *format = capture->path->stream->format;
        const std::int32_t deviceChannels = format ? format->nChannels : 0;
        if (binding.left >= deviceChannels || binding.right >= deviceChannels)
            return refuse(QStringLiteral("所选输入声道不属于设备实际声道范围"));
        addInputLane(*capture, binding.sourceKey, binding.left, binding.right, binding.primary != 0);
    }
    return pending.plan;
}

std::shared_ptr<InputPlan> WasapiAudio::Data::prepareInputPlan(const std::vector<InputBinding> &bindings,
                                                               QString &error)
{
    const std::shared_ptr<PendingInputPlan> pending = beginInputPlan(bindings, error);
    if (!pending)
        return nullptr;
    bool deferred = false;
    // The loop takes entries by reference because obtainInputPath may swap in an offered path.
    // While opening is deferred it queues the path and returns true, so one pass can collect
    // several endpoints before the change is refused.
    for (PendingInputPlan::Endpoint &entry : pending->endpoints)
        if (entry.fresh && !obtainInputPath(entry.path, deferred, error))
            return nullptr;
    if (deferred) {
        error = WasapiAudio::kDeferredOpeningRefusal;
        return nullptr;
    }
    return finishInputPlan(*pending, error);
}

bool WasapiAudio::applyInputBindings(const std::vector<InputBinding> &bindings, QString &error)
{
    return postInputPlan(m_data->prepareInputPlan(bindings, error), error);
}

std::shared_ptr<PendingInputPlan> WasapiAudio::beginInputBindings(const std::vector<InputBinding> &bindings,
                                                                  QString &error)
{
    return m_data->beginInputPlan(bindings, error);
}

bool WasapiAudio::finishInputBindings(PendingInputPlan &pending, QString &error)
{
    return postInputPlan(m_data->finishInputPlan(pending, error), error);
}

bool WasapiAudio::postInputPlan(std::shared_ptr<InputPlan> plan, QString &error)
{
    Data &data = *m_data;
    // The step that returned null has already set the error.
    if (!plan)
        return false;
    ControlCommand command;
    command.kind = CommandInputBindings;
    // Taken before the move below empties the local pointer; the command carries a plain pointer,
    // while ownership goes to submitPlanCommand separately.
    command.inputPlan = plan.get();
    return submitPlanCommand(*this, command, data.inputPlans, std::move(plan), data.postedInputPlanKey, error);
}

} // namespace zolv::engine

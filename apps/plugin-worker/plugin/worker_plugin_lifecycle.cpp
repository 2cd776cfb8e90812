/*
 * Takes a plug-in from its module file to a running state and back down again. initialize() builds
 * a separate Impl, which loads the class, reads its state and parameters and negotiates the buses,
 * and it replaces the current Impl only when all of that succeeded. setActive() then starts and
 * stops processing, and reconfigure() repeats the bus negotiation while stopped. idle() does the
 * recurring work: editor upkeep, returned values, and latency and tail changes. Teardown runs in
 * the destructor of Impl, in an order that keeps the module loaded until the plug-in's interfaces
 * are released.
 */
#include "apps/plugin-worker/plugin/worker_plugin_impl.h"

#include "apps/plugin-worker/hosting/plugin_context.h"
#include "apps/plugin-worker/plugin/state_stream.h"
#include "plugins/scan_rules/audio_effect_category.h"

#include <QJsonValue>

#include <bit>
#include <cmath>
#include <utility>

namespace zolv::plugin {

using namespace Steinberg;

namespace {

// An arrangement has one bit per speaker, so channelsOf gives 2 for 0x3 and 1 for 0x80000.
constexpr Vst::SpeakerArrangement kStereo = 0x3;
constexpr Vst::SpeakerArrangement kMono = 0x80000;

void clearError(QString &error)
{
    error = QString();
}

// Always returns false, so a caller can set the error and leave in one statement.
bool refuse(QString &error, const char *text)
{
    error = QString::fromUtf8(text);
    return false;
}

int channelsOf(Vst::SpeakerArrangement arrangement)
{
    return std::popcount(static_cast<quint64>(arrangement));
}

} // namespace

// The handler starts with a reference count of 1, and that reference belongs to this Impl until
// the destructor releases it.
WorkerPlugin::Impl::Impl() : host(std::make_unique<hosting::Host>()), handler(new Handler(this))
{
    // Starting values of the record; they remain as they are for a plug-in without a controller,
    // where load() returns before the probe.
    initialState.insert(QStringLiteral("componentCapture"), QStringLiteral("notProbed"));
    initialState.insert(QStringLiteral("controllerSync"), QStringLiteral("notAttempted"));
    initialState.insert(QStringLiteral("capturedBytes"), 0);
}

// Plug-in calls on this path must not throw: one that does ends the worker (noexcept).
WorkerPlugin::Impl::~Impl()
{
    // The removal is requested first because the next call acts only on a request. The editor goes
    // while the controller and module still exist.
    editorState.removalRequested = true;
    removeEditorIfRequested();
    // Stops in the reverse order of setActive(): processing first, then the component.
    if (active) {
        if (processor)
            processor->setProcessing(false);
        if (component)
            component->setActive(false);
        active = false;
    }
    // The controller is told to drop the handler before the handler is detached and released
    // below.
    if (controller)
        controller->setComponentHandler(nullptr);
    modulePath.clear();
    classId.clear();
    initialState = QJsonObject();
    buses = BusMetadata();
    enumeratedIds.clear();
    sortedIds.clear();
    parameters.clear();
    requestedValues.clear();
    returnedValues.reset();
    processData.unprepare();
    // The interfaces go first, then the provider, then the module. Their code lives in the
    // module's library, so releasing one after the unload would call code that is gone.
    processor = nullptr;
    controller = nullptr;
    component = nullptr;
    provider.reset();
    module.reset();
    // The plug-in may still hold references, in which case the handler outlives this object.
    // Detaching clears its pointer back here, so a late callback cannot reach a destroyed Impl.
    handler->detach();
    handler->release();
    handler = nullptr;
    host.reset();
}

// Loads the module, creates the requested class and collects what the controller can tell. Failure
// leaves a partly filled Impl, which initialize() throws away.
bool WorkerPlugin::Impl::load(const QString &path, const QString &requestedClassId, QString &error)
{
    std::string loaderError;
    module = hosting::Module::create(path.toStdString(), loaderError);
    if (!module) {
        error = QString::fromStdString(loaderError);
        return false;
    }
    const hosting::PluginFactory &factory = module->factory();
    factory.setHostContext(host.get());
    // Takes the first class that is an audio effect and whose id matches, ignoring case. Without a
    // match the provider stays null and the load is refused.
    for (const hosting::ClassInfo &candidate : factory.classInfos()) {
        if (!zolv::plugins::isAudioEffectCategory(candidate.category(), candidate.subCategories()))
            continue;
        if (candidate.idText().compare(requestedClassId, Qt::CaseInsensitive) != 0)
            continue;
        provider = std::make_unique<hosting::PlugProvider>(factory, candidate);
        break;
    }
    if (!provider)
        return refuse(error, "插件类型不可用或初始化失败，已拒绝启动");
    bool initialized = false;
    {
        // The inner block limits the plug-in context to the initialize call.
        hosting::ScopedPluginContext context(host.get());
        initialized = provider->initialize();
    }
    if (!initialized)
        return refuse(error, "插件类型不可用或初始化失败，已拒绝启动");
    component = provider->component();
    controller = provider->controller();
    // Queries the component for its processor interface; the result is null if the component does
    // not offer one.
    processor = FUnknownPtr<Vst::IAudioProcessor>(component);
    if (!processor)
        return refuse(error, "插件未提供音频处理器，已拒绝启动");
    // A missing controller is accepted. The plug-in then has an empty parameter table and no
    // native editor.
    if (!controller)
        return true;

    controller->setComponentHandler(handler);
    // The component's state is captured into a memory stream with a size limit and handed to the
    // controller, so that both halves start from the same values.
    IPtr<StateStream> probe = owned(new StateStream(QByteArray(), StateStream::kLimit));
    const tresult captured = component->getState(probe);
    initialState.insert(QStringLiteral("componentResult"), static_cast<qint64>(captured));
    // Checked ahead of the result code, so a capture that broke the stream's rules is refused even
    // if the plug-in reports success.
    if (probe->violated())
        return refuse(error, "插件初始组件状态超出受限数据流约定，已拒绝启动");
    if (captured == kResultOk) {
        initialState.insert(QStringLiteral("componentCapture"), QStringLiteral("available"));
        initialState.insert(QStringLiteral("capturedBytes"), static_cast<qint64>(probe->bytes().size()));
        // The capture left the position at the end; without going back the controller would find
        // nothing to read.
        probe->rewind();
        const tresult synced = controller->setComponentState(probe);
        initialState.insert(QStringLiteral("controllerResult"), static_cast<qint64>(synced));
        // A controller that does not implement the sync is accepted and recorded as such; other
        // failures refuse the plug-in.
        if ((synced != kResultOk && synced != kNotImplemented) || probe->violated())
            return refuse(error, "插件控制器拒绝初始组件状态，已拒绝启动");
        initialState.insert(QStringLiteral("controllerSync"),
                            synced == kResultOk ? QStringLiteral("synchronized") : QStringLiteral("notImplemented"));
    } else if (captured == kResultFalse) {
        // Having no state to give, or not supporting the call, is recorded and loading goes on.
        // Only other result codes end it.
        initialState.insert(QStringLiteral("componentCapture"), QStringLiteral("unavailable"));
    } else if (captured == kNotImplemented) {
        initialState.insert(QStringLiteral("componentCapture"), QStringLiteral("unsupported"));
    } else {
        error = QString::fromUtf8("插件初始组件状态捕获失败（%1）").arg(static_cast<qint32>(captured));
        return false;
    }

    const int32 count = controller->getParameterCount();
    if (count < 0 || count > kMaxParameters)
        return refuse(error, "插件参数数量无效，已拒绝读取");
    for (int32 index = 0; index < count; ++index) {
        Vst::ParameterInfo info{};
        // Duplicate ids are refused because the map, the sorted ids and the parallel arrays hold
        // one entry per id.
        if (controller->getParameterInfo(index, info) != kResultOk || parameters.count(info.id) != 0
            || info.stepCount < 0 || !isNormalizedValue(info.defaultNormalizedValue))
            return refuse(error, "插件参数标识或元数据无效，已拒绝读取");
        parameters.emplace(info.id, info);
        enumeratedIds.push_back(info.id);
    }

    // Creates a view only to ask whether it can be embedded in an X11 window, then gives up the
    // reference that createView returned. No window is opened here.
    if (IPlugView *view = controller->createView(Vst::ViewType::kEditor)) {
        nativeEditor = view->isPlatformTypeSupported(kPlatformTypeX11EmbedWindowID) == kResultOk;
        view->release();
    }
    return true;
}

// Works once per object: an Impl that already has a module refuses. On failure impl_ keeps its
// previous contents, as the new Impl is swapped in only at the end.
bool WorkerPlugin::initialize(const QString &modulePath, const QString &classId, int sampleRate, int maxFrames,
                              bool sidechain, QString &error)
{
    clearError(error);
    if (maxFrames < 1 || maxFrames > kMaxFramesLimit || sampleRate < kMinSampleRate || sampleRate > kMaxSampleRate
        || impl_->module)
        return refuse(error, "插件初始化参数无效，已拒绝启动");
    auto next = std::make_unique<Impl>();
    if (!next->load(modulePath, classId, error))
        return false;
    // The map iterates by ascending id, which gives sortedIds the order that the binary search in
    // parameterIndex needs.
    next->sortedIds.reserve(next->parameters.size());
    for (const auto &entry : next->parameters)
        next->sortedIds.push_back(entry.first);
    // Both arrays get one entry per sorted id and must exist before the read-only marks are
    // written.
    next->requestedValues.assign(next->sortedIds.size(), RequestedValue{});
    next->returnedValues = std::make_unique<ReturnedValue[]>(next->sortedIds.size());
    next->markOutputOnlyParameters();
    next->modulePath = modulePath;
    next->classId = classId;
    // Rate, block size and sidechain have to be stored before negotiateBuses(), which reads them.
    next->sampleRate = sampleRate;
    next->maxFrames = maxFrames;
    next->sidechain = sidechain;
    if (!next->negotiateBuses(error))
        return false;
    // Only ownership changes hands, so the handler's pointer to the new Impl stays valid. The
    // former Impl is destroyed on return.
    std::swap(impl_, next);
    return true;
}

// Needs component and processor to be set. A failed read can leave the metadata partly filled, so
// callers pass a local object and move it into place on success.
bool WorkerPlugin::Impl::readBusMetadata(BusMetadata &metadata) const
{
    const auto readDirection = [this](Vst::BusDirection direction, std::vector<Vst::BusInfo> &infos,
                                      std::vector<Vst::SpeakerArrangement> &arrangements) {
        const int32 count = component->getBusCount(Vst::kAudio, direction);
        if (count < 0 || count > kMaxAudioBuses)
            return false;
        infos.assign(static_cast<std::size_t>(count), Vst::BusInfo{});
        arrangements.assign(static_cast<std::size_t>(count), 0);
        for (int32 index = 0; index < count; ++index) {
            if (component->getBusInfo(Vst::kAudio, direction, index, infos[static_cast<std::size_t>(index)]) != kResultOk
                || processor->getBusArrangement(direction, index, arrangements[static_cast<std::size_t>(index)])
                       != kResultOk)
                return false;
        }
        return true;
    };
    return readDirection(Vst::kInput, metadata.inputs, metadata.inputArrangements)
        && readDirection(Vst::kOutput, metadata.outputs, metadata.outputArrangements);
}

// Chooses the buses and a mono or stereo layout, and prepares the process data for them. The
// component must be inactive. The negotiated flag is cleared first and set last, so an early
// return leaves it false.
bool WorkerPlugin::Impl::negotiateBuses(QString &error)
{
    negotiated = false;
    if (processor->canProcessSampleSize(Vst::kSample32) != kResultOk)
        return refuse(error, "VST3 插件不支持 Float32 音频处理");
    const int32 inputCount = component->getBusCount(Vst::kAudio, Vst::kInput);
    const int32 outputCount = component->getBusCount(Vst::kAudio, Vst::kOutput);
    if (inputCount < 1 || inputCount > kMaxAudioBuses || outputCount < 1 || outputCount > kMaxAudioBuses)
        return refuse(error, "VST3 插件音频总线数量不受支持");
    std::vector<Vst::SpeakerArrangement> inputArrangements(static_cast<std::size_t>(inputCount), 0);
    std::vector<Vst::SpeakerArrangement> outputArrangements(static_cast<std::size_t>(outputCount), 0);
    mainInputBus = -1;
    mainOutputBus = -1;
    sidechainBus = -1;

    // The first main bus and the first auxiliary bus of a direction are chosen; outputs pass no
    // auxiliary pointer. The speaker bits have to agree with the channel count: 0x3 with two
    // channels passes, with one it is refused.
    const auto readBuses = [this](Vst::BusDirection direction, int32 count,
                                  std::vector<Vst::SpeakerArrangement> &arrangements, int &mainBus, int *auxBus) {
        for (int32 index = 0; index < count; ++index) {
            Vst::BusInfo info{};
            Vst::SpeakerArrangement &arrangement = arrangements[static_cast<std::size_t>(index)];
            if (component->getBusInfo(Vst::kAudio, direction, index, info) != kResultOk
                || info.channelCount < 0 || info.channelCount > kMaxBusChannels
                || processor->getBusArrangement(direction, index, arrangement) != kResultOk
                || channelsOf(arrangement) != info.channelCount)
                return false;
            if (info.busType == Vst::kMain && mainBus < 0)
                mainBus = index;
            if (auxBus && info.busType == Vst::kAux && *auxBus < 0)
                *auxBus = index;
        }
        return true;
    };
    if (!readBuses(Vst::kInput, inputCount, inputArrangements, mainInputBus, &sidechainBus))
        return refuse(error, "插件输入总线布局无效，已拒绝启动");
    if (!readBuses(Vst::kOutput, outputCount, outputArrangements, mainOutputBus, nullptr))
        return refuse(error, "插件输出总线布局无效，已拒绝启动");
    if (mainInputBus < 0 || mainOutputBus < 0 || (sidechain && sidechainBus < 0))
        return refuse(error, "所需的插件主总线或侧链总线不存在，已拒绝启动");
    // The sidechain keeps the layout the plug-in reported, so its width is checked here instead of
    // being negotiated.
    if (sidechain) {
        const int sidechainChannels = channelsOf(inputArrangements[static_cast<std::size_t>(sidechainBus)]);
        if (sidechainChannels < 1 || sidechainChannels > 2)
            return refuse(error, "插件侧链布局不受支持，已拒绝启动");
    }

    bool layoutAccepted = false;
    // Stereo is tried before mono, with the same layout on main input and output while the other
    // buses keep theirs. A plug-in that refuses 0x3 and accepts 0x80000 ends with mainChannels at
    // 1.
    for (const Vst::SpeakerArrangement arrangement : {kStereo, kMono}) {
        inputArrangements[static_cast<std::size_t>(mainInputBus)] = arrangement;
        outputArrangements[static_cast<std::size_t>(mainOutputBus)] = arrangement;
        if (processor->setBusArrangements(inputArrangements.data(), inputCount, outputArrangements.data(), outputCount)
            == kResultOk) {
            mainChannels = channelsOf(arrangement);
            layoutAccepted = true;
            break;
        }
    }
    if (!layoutAccepted)
        return refuse(error, "VST3 插件拒绝单声道或双声道布局，已拒绝启动");

    // Each bus is switched explicitly, on or off, so a bus left active by an earlier negotiation
    // does not stay on.
    for (int32 index = 0; index < inputCount; ++index) {
        const bool enabled = index == mainInputBus || (sidechain && index == sidechainBus);
        if (component->activateBus(Vst::kAudio, Vst::kInput, index, enabled) != kResultOk)
            return refuse(error, "插件输入总线启用失败，已拒绝启动");
    }
    for (int32 index = 0; index < outputCount; ++index) {
        if (component->activateBus(Vst::kAudio, Vst::kOutput, index, index == mainOutputBus) != kResultOk)
            return refuse(error, "插件输出总线启用失败，已拒绝启动");
    }

    // Comes after the layout is settled, because the process data is prepared from the component's
    // buses as they are now.
    Vst::ProcessSetup setup{Vst::kRealtime, Vst::kSample32, maxFrames, static_cast<Vst::SampleRate>(sampleRate)};
    if (processor->setupProcessing(setup) != kResultOk || !processData.prepare(*component, maxFrames))
        return refuse(error, "VST3 插件处理配置失败，已拒绝启动");
    for (int32 index = 0; index < processData.numInputs; ++index) {
        if (processData.inputs[index].numChannels > kMaxBusChannels)
            return refuse(error, "协商后的插件声道数量无效，已拒绝启动");
    }
    for (int32 index = 0; index < processData.numOutputs; ++index) {
        if (processData.outputs[index].numChannels > kMaxBusChannels)
            return refuse(error, "协商后的插件声道数量无效，已拒绝启动");
    }
    // Accepting a layout does not prove that it was applied. The prepared channel counts are
    // compared with the accepted one, so stereo accepted but one channel prepared is refused.
    if (mainInputBus >= processData.numInputs || mainOutputBus >= processData.numOutputs
        || processData.inputs[mainInputBus].numChannels != mainChannels
        || processData.outputs[mainOutputBus].numChannels != mainChannels)
        return refuse(error, "VST3 插件返回的主总线布局不一致，已拒绝启动");
    if (sidechain
        && (sidechainBus >= processData.numInputs || processData.inputs[sidechainBus].numChannels < 1
            || processData.inputs[sidechainBus].numChannels > 2))
        return refuse(error, "VST3 插件返回了不支持的侧链声道，已拒绝启动");

    // These pointers refer to members of this Impl and so stay valid as long as processData does.
    processData.inputParameterChanges = &inputChanges;
    processData.outputParameterChanges = &outputChanges;
    processData.inputEvents = &inputEvents;
    processData.outputEvents = &outputEvents;
    processData.processContext = &processContext;
    processData.processMode = Vst::kRealtime;

    // Read after the negotiation, so the stored arrangements are the accepted ones and not those
    // the plug-in started with.
    BusMetadata metadata;
    if (!readBusMetadata(metadata))
        return refuse(error, "插件音频总线元数据读取失败，已拒绝启动");
    buses = std::move(metadata);

    processContext = Vst::ProcessContext{};
    processContext.sampleRate = sampleRate;

    // Becomes the reference that idle() compares with. All restart flags and the fault are cleared
    // together with it, since the configuration has been read afresh.
    latencySamples = processor->getLatencySamples();
    tailSamples.store(processor->getTailSamples());
    restartFlags.store(0);
    fault.store(false);
    negotiated = true;
    return true;
}

// Asking for the state already reached succeeds without calling the plug-in.
bool WorkerPlugin::setActive(bool active, QString &error)
{
    clearError(error);
    Impl &d = *impl_;
    if (!d.component)
        return refuse(error, "插件尚未初始化，已拒绝该操作");
    if (active == d.active)
        return true;
    if (active) {
        // The component is activated before processing starts. A processor that does not implement
        // setProcessing is accepted; on another failure the component is deactivated again, so no
        // half-started state remains.
        if (d.component->setActive(true) != kResultOk)
            return refuse(error, "VST3 插件启用失败，已保持停止");
        const tresult processing = d.processor->setProcessing(true);
        if (processing != kResultOk && processing != kNotImplemented) {
            d.component->setActive(false);
            return refuse(error, "VST3 插件音频处理启用失败，已保持停止");
        }
        d.active = true;
        return true;
    }
    // Stopping ignores the plug-in's results, so the flag always ends up false.
    d.processor->setProcessing(false);
    d.component->setActive(false);
    d.active = false;
    return true;
}

// Requires a stopped plug-in, because the process data is released and rebuilt. After a failure
// the plug-in stays loaded, with the negotiated flag false.
bool WorkerPlugin::reconfigure(QString &error)
{
    clearError(error);
    Impl &d = *impl_;
    if (d.active)
        return refuse(error, "修改插件总线或延迟前必须完成暂停，已拒绝操作");
    if (!d.component)
        return refuse(error, "插件尚未初始化，已拒绝该操作");
    d.processData.unprepare();
    return d.negotiateBuses(error);
}

void WorkerPlugin::idle()
{
    Impl &d = *impl_;
    if (d.editorState.quiet())
        d.retryInertHooks();
    // The owner check and the removal run before and after the plug-in calls, so a removal
    // requested during those calls is carried out in the same pass.
    d.checkEditorOwner();
    d.removeEditorIfRequested();
    {
        // Marks the editor state busy for the calls in this block; the guard ends with the block,
        // before the second removal check.
        editor::EditorBusy busy(d.editorState);
        d.syncReturnedValues();
        if (d.processor) {
            // latencySamples is left alone, so the flag is raised on each pass until a negotiation
            // takes over the new latency. The tail length needs no such step and is stored
            // directly.
            if (d.processor->getLatencySamples() != d.latencySamples)
                d.restartFlags.fetch_or(kLatencyChanged);
            d.tailSamples.store(d.processor->getTailSamples());
        }
    }
    d.checkEditorOwner();
    d.removeEditorIfRequested();
}

// info() clears the bits of the refreshes it completes, and a successful negotiation clears all of
// them.
quint32 WorkerPlugin::restartFlags() const
{
    return impl_->restartFlags.load();
}

quint32 WorkerPlugin::tailSamples() const
{
    return impl_->tailSamples.load();
}

bool WorkerPlugin::fault() const
{
    return impl_->fault.load();
}

// Also rises for refreshed titles, consumed edits and resets, so a higher number does not have to
// mean a changed value.
quint64 WorkerPlugin::parameterRevision() const
{
    return impl_->parameterRevision;
}

// Counts returned values of read-only parameters, apart from parameterRevision, so meters can be
// followed without the rest appearing changed.
quint64 WorkerPlugin::outputParameterSequence() const
{
    return impl_->outputParameterSequence.load();
}

// An Impl exists from the start, without a component; setActive() and reconfigure() test for that
// and refuse.
WorkerPlugin::WorkerPlugin() : impl_(std::make_unique<Impl>())
{
}

// Defined here, where Impl is a complete type, as destroying the owning pointer requires.
WorkerPlugin::~WorkerPlugin() = default;

} // namespace zolv::plugin

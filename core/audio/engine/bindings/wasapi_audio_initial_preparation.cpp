/*
 * Checks the bindings of a first start and builds its graph, monitor stage and device paths into a
 * PreparationRecord. The order in prepareInitialAudio is fixed: entry checks, graph, virtual
 * output slots, monitor stage, outputs, then inputs. The graph has to precede the monitor stage,
 * because its start latency sets the stage's delay. A refusal ends the method with false and a
 * user message in the error; a failed device start also goes through reportPreparationFailure for
 * the log. The cancel signal is polled before every device start, so a cancel leaves the remaining
 * devices unopened.
 */
#include "core/audio/engine/bindings/binding_support.h"
#include "core/audio/engine/bindings/initial_preparation.h"
#include "core/audio/engine/bindings/preparation_record.h"
#include "core/audio/engine/bindings/transport_queries.h"
#include "core/audio/engine/block/monitor_stage.h"
#include "core/audio/engine/commands/graph_command_operations.h"
#include "core/session/graph/graph_spec.h"
#include "core/session/graph/session_error.h"

#include <algorithm>
#include <array>

// The first start of an engine on a set of bindings: everything the first running session needs,
// built and started on the device work's preparing thread before the engine sees any of it.
namespace zolv::engine {

using namespace platform::host;

namespace {

constexpr std::uint64_t kStartBlockCapacity = 256;

// Indexed by the graph error code, so a text's position decides which code it answers: inserting
// or reordering entries shifts the messages of the codes behind it. Entry 0 doubles as the general
// message for codes of 21 and above.
constexpr std::array<const char *, 21> kGraphErrorMessages{
    "音频图准备失败，请检查场景设置",
    "场景对象数量超过容量，请减少对象数量",
    "场景对象标识不能为零，请检查场景文档",
    "场景对象标识重复，请检查场景文档",
    "场景引用的对象不存在，请检查通道和混音组",
    "同一音源在混音组中重复计入，请检查通道路由",
    "通道到混音组的发送重复，请检查发送设置",
    "输出设备声道对已被绑定，请检查输出绑定",
    "场景参数无效或不是有限数值，请检查参数设置",
    "场景包含尚不支持的效果，请移除该效果后重试",
    "场景采样率不受支持，请检查音频设置",
    "音频块容量无效，请检查音频配置",
    "变声与音高校正必须相邻，且每条效果链各只能有一个，请检查效果顺序",
    "线性相位效果无法满足当前参数的精度要求，请调整效果参数",
    "效果图超过可用准备资源，请减少效果数量或资源需求",
    "插件格式、侧链或固定延迟与已准备的插件不一致，请重新配置插件",
    "同一插件实例不能处理多个效果，请使用独立插件实例",
    "原生效果格式或固定时序与已准备的实例不一致，请检查效果配置",
    "同一原生效果实例不能处理多个效果，请使用独立实例",
    "压低触发通道不能同时作为同一混音组的压低目标，请检查压低路由",
    "变声效果准备失败：请检查系统资源。原音频配置已保留",
};

const char *failureReason(HRESULT result)
{
    switch (std::uint32_t(result)) {
    case std::uint32_t(E_ACCESSDENIED): return "access-denied";
    case std::uint32_t(E_OUTOFMEMORY): return "resources";
    case std::uint32_t(E_ELEMENT_NOT_FOUND): return "device-not-found";
    case std::uint32_t(E_OPERATION_TIMEOUT): return "timeout";
    case std::uint32_t(AUDCLNT_E_DEVICE_INVALIDATED): return "device-invalidated";
    case std::uint32_t(AUDCLNT_E_UNSUPPORTED_FORMAT): return "unsupported-format";
    case std::uint32_t(AUDCLNT_E_DEVICE_IN_USE): return "device-in-use";
    case std::uint32_t(AUDCLNT_E_SERVICE_NOT_RUNNING): return "service-not-running";
    case std::uint32_t(AUDCLNT_E_INVALID_DEVICE_PERIOD): return "device-period";
    default: return "unknown";
    }
}

// The failures after which recovery may retry the start: a lost, busy or unavailable device (and,
// for inputs, a refused exclusive mode or period).
bool deviceClassFailure(HRESULT result, bool input)
{
    switch (std::uint32_t(result)) {
    case std::uint32_t(AUDCLNT_E_DEVICE_INVALIDATED):
    case std::uint32_t(AUDCLNT_E_DEVICE_IN_USE):
    case std::uint32_t(AUDCLNT_E_SERVICE_NOT_RUNNING):
        return true;
    case std::uint32_t(AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED):
    case std::uint32_t(AUDCLNT_E_INVALID_DEVICE_PERIOD):
        return input;
    default:
        return false;
    }
}

bool specHasMix(const session::GraphSpec &spec, std::uint64_t mixKey)
{
    return std::any_of(spec.mixes.begin(), spec.mixes.end(),
                       [mixKey](const session::GraphMix &mix) { return mix.id == mixKey; });
}

bool specHasSource(const session::GraphSpec &spec, std::uint64_t sourceKey)
{
    return std::any_of(spec.sources.begin(), spec.sources.end(),
                       [sourceKey](const session::GraphSource &source) { return source.id == sourceKey; });
}

// Why an output binding of the start is invalid, checked in this order; BindingReasonNone when valid.
InitialOutputBindingReason outputBindingFault(const OutputBinding &binding, const session::GraphSpec &spec)
{
    if (binding.endpointId.isEmpty())
        return BindingReasonIdEmpty;
    // The id arrives as Base64 text. With AbortOnBase64DecodingErrors a stray character fails the
    // decoding, where Qt's default would skip it and go on with a different id.
    const auto decoded =
        QByteArray::fromBase64Encoding(binding.endpointId.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.isEmpty())
        return BindingReasonIdEncoding;
    // Windows takes device ids as null-terminated strings, so an id with a zero byte inside would
    // be cut short there.
    if (decoded.decoded.contains('\0'))
        return BindingReasonIdNul;
    // The round trip detects malformed UTF-8, because fromUtf8 replaces bad sequences instead of
    // failing: a lone byte FF becomes U+FFFD, which encodes back as EF BF BD and no longer
    // matches.
    if (QString::fromUtf8(decoded.decoded).toUtf8() != decoded.decoded)
        return BindingReasonIdUtf8;
    if (!channelInRange(binding.left) || !channelInRange(binding.right))
        return BindingReasonChannelRange;
    if (binding.left == binding.right)
        return BindingReasonChannelPair;
    if (!specHasMix(spec, binding.mixKey))
        return BindingReasonMixMissing;
    return BindingReasonNone;
}

QString outputBindingFaultText(InitialOutputBindingReason reason)
{
    switch (reason) {
    case BindingReasonIdEmpty: return QStringLiteral("输出设备标识为空，请重新选择所需输出设备");
    case BindingReasonIdEncoding: return QStringLiteral("输出设备标识编码无效，请重新选择原设备");
    case BindingReasonIdNul: return QStringLiteral("输出设备标识含空字符，请重新选择原设备");
    case BindingReasonIdUtf8: return QStringLiteral("输出设备标识格式无效，请重新选择原设备");
    case BindingReasonChannelRange: return QStringLiteral("输出声道超出 0–31 范围，请检查设备声道映射");
    case BindingReasonChannelPair: return QStringLiteral("立体声输出不能使用相同左右声道，请检查声道映射");
    default: return QStringLiteral("输出引用的混音组不在当前场景中，请检查场景输出绑定");
    }
}

// Why an input binding of the start is invalid (the name its log line shows); null when valid.
const char *inputBindingFault(const InputBinding &binding, const session::GraphSpec &spec)
{
    if (binding.endpointId.isEmpty())
        return "id-empty";
    const QByteArray id = strictEndpointId(binding.endpointId);
    // strictEndpointId returns an empty result for a refused id without saying why, so the text is
    // decoded a second time just to pick the name: a zero byte gives id-nul, anything else
    // id-encoding.
    if (id.isEmpty()) {
        const auto decoded =
            QByteArray::fromBase64Encoding(binding.endpointId.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        return decoded && decoded.decoded.contains('\0') ? "id-nul" : "id-encoding";
    }
    if (!specHasSource(spec, binding.sourceKey))
        return "source-missing";
    if (!channelInRange(binding.left) || !channelInRange(binding.right))
        return "channel-range";
    return nullptr;
}

// The capture of the plan whose path was made for this endpoint id (the last one when several are).
InputCapture *captureFor(const InputPlan &plan, const QString &endpointId)
{
    for (auto it = plan.captures.rbegin(); it != plan.captures.rend(); ++it)
        if ((*it)->path->deviceId == endpointId)
            return it->get();
    return nullptr;
}

} // namespace

QString graphErrorMessage(std::uint32_t code)
{
    return QString::fromUtf8(code < kGraphErrorMessages.size() ? kGraphErrorMessages[code] : kGraphErrorMessages[0]);
}

QString reportPreparationFailure(bool input, std::int32_t mode, const StreamClient &stream, HRESULT result,
                                 const PathStartWait &wait)
{
    // When the wait for the path failed, its result replaces the one passed in and the logged
    // stage becomes wait-ready, while nativeStage still shows how far the stream itself had come.
    // Without a failed wait both fields show the same name.
    const bool waitFailed = wait.waitResult != 0;
    if (waitFailed)
        result = wait.result;
    const std::uint32_t nativeStage = stream.stage.load();
    const char *nativeStageName = streamStageName(nativeStage);
    qWarning("Native audio preparation failed: direction=%s; mode=%s; stage=%s; nativeStage=%s; reason=%s; "
             "hresult=0x%08x; waitResult=0x%08x; waitError=%lu; queryHresult=0x%08x; initializeHresult=0x%08x; "
             "legacyInitializeHresult=0x%08x",
             input ? "input" : "output", mode == 1 ? "exclusive-low-latency" : "shared",
             waitFailed ? "wait-ready" : nativeStageName, nativeStageName, failureReason(result),
             std::uint32_t(result), wait.waitResult, static_cast<unsigned long>(wait.waitError),
             std::uint32_t(stream.queryResult.load()), std::uint32_t(stream.initializeResult.load()),
             std::uint32_t(stream.legacyInitializeResult.load()));
    return describeDeviceError(input, result, waitFailed ? std::uint32_t(StageWaitReady) : nativeStage);
}

std::shared_ptr<private_audio::MonitorStage> makeMonitorStage(std::uint32_t delayFrames)
{
    return std::make_shared<private_audio::MonitorStage>(delayFrames);
}

// On true the record holds the graph, the monitor stage and both plans with their started paths;
// roleIds is not filled here. On false the error is set and the record keeps whatever was built up
// to then, started paths included, until the caller drops it.
bool WasapiAudio::prepareInitialAudio(PreparationRecord &record, const session::GraphSpec &graphSpec,
                                      const DeviceRecord &deviceRecord, const std::vector<InputBinding> &inputs,
                                      const std::vector<OutputBinding> &outputs, QString &error,
                                      platform::EndpointTransport *transport,
                                      const std::array<std::uint64_t, kVirtualOutputSlots> *slotMixKeys)
{
    Data &data = *m_data;
    const auto cancelSet = [&data] { return data.preparationCancel && data.preparationCancel->isSet(); };
    const auto cancelled = [&error](const char *stage, const char *text) {
        qWarning("Initial audio preparation canceled: %s", stage);
        error = QString::fromUtf8(text);
        return false;
    };
    // Cleared before the first possible return, so that neither the refused binding nor the device
    // failure flag of an earlier attempt can be taken for this one's.
    record.bindingError = InitialOutputBindingError{};
    data.lastStartFailed.store(0);
    if (cancelSet())
        return cancelled("stage=no-native-call", "初始音频准备已取消，设备未启动");
    // The paths below need the owner word, the owner state, the cancel record and endpointDevices,
    // so a missing one is refused before a device is touched. A record that already has a graph is
    // refused too: each preparation needs a fresh one.
    if (!data.ownerWord || !data.ownerState || !data.preparationCancel || cancelSet() || record.graph
        || !data.endpointDevices) {
        error = QStringLiteral("初始音频准备已取消，设备未启动");
        return false;
    }
    if (inputs.size() > kMaxInputBindings || outputs.size() > kMaxOutputBindings) {
        error = QStringLiteral("初始音频绑定数量超过容量，设备未启动");
        return false;
    }

    std::uint32_t graphError = 0;
    record.graph = data.graphCommands->createGraph(graphSpec, kEngineSampleRate, kStartBlockCapacity, graphError);
    if (!record.graph) {
        qWarning("Initial graph preparation failed: error=%d; reason=%s", int(graphError),
                 session::errorText(graphError));
        error = graphErrorMessage(graphError);
        return false;
    }

    // The virtual output slots: a running transport with every named slot ready on a mix of the
    // graph, or no transport and no slot named.
    const std::array<std::uint64_t, kVirtualOutputSlots> noSlots{};
    // A null slotMixKeys stands for no named slots. Both sides are lvalues, so slotKeys refers to
    // one of them without a copy, and noSlots has to live as long as it does.
    const auto &slotKeys = slotMixKeys ? *slotMixKeys : noSlots;
    if (transport) {
        if (!slotMixKeys || !data.transportQueries->isRunning(*transport)) {
            error = QStringLiteral("初始虚拟输出不可用，请检查虚拟端点服务");
            return false;
        }
        // Key 0 leaves a slot unused and skips both checks: with keys 7, 0, 9, 0, 0 only slots 0
        // and 2 must be ready and name a mix of the graph.
        for (std::uint32_t slot = 0; slot < kVirtualOutputSlots; ++slot)
            if (slotKeys[slot] != 0 && (!data.transportQueries->slotReady(*transport, slot) || !specHasMix(graphSpec, slotKeys[slot]))) {
                error = QStringLiteral("初始虚拟输出绑定无效，请检查输出槽和混音组");
                return false;
            }
    } else if (std::any_of(slotKeys.begin(), slotKeys.end(), [](std::uint64_t key) { return key != 0; })) {
        error = QStringLiteral("初始虚拟输出绑定无效，请检查输出槽和混音组");
        return false;
    }
    record.slotMixKeys = slotKeys;
    record.transport = transport;

    record.monitorStage = makeMonitorStage(data.graphCommands->startLatencyFrames(*record.graph));
    record.deviceRecord = deviceRecord;
    record.outputPlan = std::make_shared<OutputPlan>();
    record.outputPlan->bindings = outputs;
    record.inputPlan = std::make_shared<InputPlan>();
    record.inputPlan->bindings = inputs;
    record.inputPlan->replacesDirectInput = 1;
    OutputPlan &outputPlan = *record.outputPlan;
    InputPlan &inputPlan = *record.inputPlan;
    // Read once, so that the paths and failure logs of this start agree on the mode even if it
    // changes meanwhile.
    const std::int32_t nativeMode = data.mode.load();

    // Starts one output or input path, with the cancel record checked before the start and after a
    // failed one (a cancelled start reports no device failure). False with the error set.
    const auto startPath = [&](auto &path, bool input) {
        if (cancelSet())
            return input ? cancelled("direction=input; stage=no-native-call", "初始输入准备已取消，设备未启动")
                         : cancelled("direction=output; stage=no-native-call", "初始输出准备已取消，设备未启动");
        if (path.start(data.services, *data.endpointDevices))
            return true;
        if (cancelSet())
            return input ? cancelled("direction=input; stage=native-start", "初始输入准备已取消，输出保持静音")
                         : cancelled("direction=output; stage=native-start", "初始输出准备已取消，输出保持静音");
        // Reached only when the start failed and no cancel was seen. lastStartFailed is raised
        // just for the failures worth a retry, so an invalid binding or a cancel leaves it at 0.
        const HRESULT result = path.lastResult.load();
        if (deviceClassFailure(result, input))
            data.lastStartFailed.store(1);
        error = reportPreparationFailure(input, nativeMode, *path.stream, result, path.startWait);
        return false;
    };

    // One microphone feeding the main monitor may run both on an ultra-low period.
    const bool lowLatency = inputs.size() == 1 && inputs.front().primary == 1
        && inputs.front().sourceKey == deviceRecord.microphoneSourceKey
        && std::any_of(outputs.begin(), outputs.end(), [](const OutputBinding &binding) { return binding.mainMonitor; });

    // Each output is checked just before its own start, so a fault in the third binding is found
    // after the first two devices have been opened; their paths stay in the plan.
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const OutputBinding &binding = outputs[i];
        if (const InitialOutputBindingReason reason = outputBindingFault(binding, graphSpec); reason != BindingReasonNone) {
            // mixPresent is looked up on its own, since an earlier fault hides the mix check: an
            // id error can still report that the mix exists.
            record.bindingError = InitialOutputBindingError{reason, std::int32_t(i + 1), binding.left, binding.right,
                                                            std::uint8_t(specHasMix(graphSpec, binding.mixKey) ? 1 : 0)};
            qWarning("Invalid initial output binding: reason=%s; output=%td; left=%d; right=%d; mixPresent=%d",
                     initialOutputBindingErrorName(reason), std::ptrdiff_t(i + 1), binding.left, binding.right,
                     int(record.bindingError.mixPresent));
            error = QStringLiteral("初始输出绑定无效（第 %1 项，声道 %2/%3）：%4")
                        .arg(i + 1)
                        .arg(binding.left)
                        .arg(binding.right)
                        .arg(outputBindingFaultText(reason));
            return false;
        }
        // The count includes the binding itself, so 2 or more means that another output uses the
        // same device, for example one on channels 0/1 and one on 2/3.
        const bool sharedDevice = std::count_if(outputs.begin(), outputs.end(), [&binding](const OutputBinding &other) {
                                      return other.endpointId == binding.endpointId;
                                  }) >= 2;
        auto path = std::make_shared<OutputPath>(
            data.safetyMuteLatch, &data.outputHeld,
            OutputBindingEntry{binding.endpointId, binding.left, binding.right, binding.mainMonitor,
                               binding.additionalMonitor},
            std::uint32_t(nativeMode), sharedDevice);
        if (!lowLatency)
            path->ultraLowRequested = 0;
        path->ownershipWord = data.ownerWord;
        path->ownerLink = data.ownerWord;
        path->cancelSignal = data.preparationCancel;
        path->ownerState = data.makePathOwnerState();
        // The plan takes the path before the start and the lane after it: a failed path gets no
        // lane, and the plain pointer in a lane stays valid because the same plan's paths own the
        // object.
        outputPlan.paths.push_back(path);
        if (!startPath(*path, false))
            return false;
        outputPlan.lanes.push_back(
            OutputPlanEntry{path.get(), binding.mixKey, binding.mainMonitor, binding.additionalMonitor});
    }

    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const InputBinding &binding = inputs[i];
        if (const char *reason = inputBindingFault(binding, graphSpec)) {
            qWarning("Invalid initial input binding: reason=%s; input=%td; left=%d; right=%d", reason,
                     std::ptrdiff_t(i + 1), binding.left, binding.right);
            error = QStringLiteral("初始输入绑定无效（第 %1 项，声道 %2/%3），请检查输入设备和声道映射")
                        .arg(i + 1)
                        .arg(binding.left)
                        .arg(binding.right);
            return false;
        }
        // Inputs are grouped by device: the first binding of an endpoint opens it and later ones
        // only add a lane, so two sources on one device share a single open path.
        InputCapture *capture = captureFor(inputPlan, binding.endpointId);
        if (!capture) {
            std::shared_ptr<InputPath> path = makeInputPath(binding.endpointId, 0);
            // Inputs ask for the ultra-low period only when the mode is 0 and the
            // single-microphone case above holds.
            path->ultraLowRequested = nativeMode == 0 && lowLatency;
            path->ownershipWord = data.ownerWord;
            path->cancelSignal = data.preparationCancel;
            path->ownerState = data.makePathOwnerState();
            inputPlan.paths.push_back(path);
            if (!startPath(*path, true))
                return false;
            inputPlan.captures.push_back(makeInputCapture(std::move(path)));
            capture = inputPlan.captures.back().get();
        }
        // Only the opened device tells how many channels there are.
        const WAVEFORMATEX *format = capture->path->stream->format;
        // Channels count from 0, so a two-channel device accepts 0 and 1 and refuses 2. Without a
        // format the count is 0 and the binding is refused.
        const std::int32_t deviceChannels = format ? format->nChannels : 0;
        if (binding.left >= deviceChannels || binding.right >= deviceChannels) {
            error = QStringLiteral("初始输入声道超出设备实际格式，请检查输入声道映射");
            return false;
        }
        addInputLane(*capture, binding.sourceKey, binding.left, binding.right, binding.primary != 0);
    }

    // Catches a cancel that arrived during the last start, since a successful start does not look
    // at the signal again.
    if (cancelSet())
        return cancelled("stage=before-adoption", "初始音频准备已在启动确认前取消，输出保持静音");
    return true;
}

} // namespace zolv::engine

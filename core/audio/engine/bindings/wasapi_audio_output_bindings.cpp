/*
 * Turns a list of requested output bindings into an output plan and submits that plan to the
 * engine as a control command. Preparation checks the list first, then goes through it again and
 * either reuses a path of the running plan or obtains a new one, so an invalid list is refused
 * before a path is opened. A refusal yields an empty plan, and in that case no command is
 * submitted. Two text helpers build the message for a path that did not start.
 */
#include "core/audio/engine/engine_data.h"
#include "core/audio/engine/bindings/binding_support.h"
#include "core/audio/engine/bindings/output_bindings.h"
#include "core/audio/engine/block/graph_block_operations.h"
#include "core/session/graph/graph_spec.h"

#include <QByteArray>

#include <algorithm>

namespace zolv::engine {

using namespace platform::host;

// Picks one of three texts: a general one for a shared stream, the measured timing for an
// exclusive stream that has an average event interval, and the device's minimum period for an
// exclusive stream without one.
QString describeExclusivePeriodFailure(const StreamClient &stream)
{
    if (!stream.exclusive)
        return QStringLiteral("共享输入设备的采集节拍或设备时钟尚未稳定，已保持静音并释放，请检查设备连接和驱动");
    // A missing format gives rate 0, which also keeps the division by rate below from being
    // reached.
    const std::uint32_t rate = stream.format ? stream.format->nSamplesPerSec : 0;
    const double averageUs = stream.averageEventIntervalUs.load();
    if (averageUs > 0.0 && rate != 0) {
        // Packet length is bufferFrames over rate, so 144 frames at 48000 Hz print as 3.000 ms.
        // The average interval is held in microseconds and is divided by 1000 for the same unit.
        return QStringLiteral("实际事件周期/设备时钟未满足请求周期 3.000 ms（对齐包 %1 ms，平均事件 %2 ms，音频时钟/墙钟 "
                              "%3，期望 1.000）；已保持静音并释放，未回退共享模式")
            .arg(double(stream.bufferFrames) * 1000.0 / rate, 0, 'f', 3)
            .arg(averageUs / 1000.0, 0, 'f', 3)
            .arg(stream.clockRateRatio.load(), 0, 'f', 3);
    }
    // The minimum period counts units of 100 ns: 30000 / 10000 prints as 3.000 ms.
    return QStringLiteral("独占设备无法满足请求周期 3.000 ms（设备最小周期 %1 ms，对齐包 %2 帧）；已保持静音并释放，"
                          "未回退共享模式")
        .arg(double(stream.minimumDevicePeriod) / 10000.0, 0, 'f', 3)
        .arg(stream.bufferFrames);
}

QString outputPathStartFailure(const OutputPath &path)
{
    // A path may have stopped without a failing result in lastResult. E_FAIL then takes its place,
    // so the message does not show a success code.
    const HRESULT hr = failed(path.lastResult.load()) ? path.lastResult.load() : E_FAIL;
    if (hr == AUDCLNT_E_INVALID_DEVICE_PERIOD)
        return describeExclusivePeriodFailure(*path.stream);
    if (path.mode == 1 || path.firstAttemptResult.load() != 0)
        return QStringLiteral("输出设备或声道对无法打开 0x%1；已尝试共享模式仍失败，原绑定保持不变").arg(hexCode(hr));
    return QStringLiteral("输出设备或声道对无法打开 0x%1；原绑定保持不变，未回退共享模式").arg(hexCode(hr));
}

// Returns null on refusal with the reason in error, except that a declining bindingGate leaves
// error as it was.
std::shared_ptr<OutputPlan> WasapiAudio::Data::prepareOutputPlan(const std::vector<OutputBinding> &bindings,
                                                                 QString &error,
                                                                 const std::function<bool()> &bindingGate)
{
    const auto refuse = [&error](const QString &message) {
        error = message;
        return std::shared_ptr<OutputPlan>();
    };
    if (!engineTakesBindings(*this, QStringLiteral("会话处理图尚未准备，未打开输出端点"), error))
        return nullptr;
    if (bindings.size() > kMaxOutputBindings)
        return refuse(QStringLiteral("输出绑定数量超限"));
    const bool exclusiveMode = mode.load() == 1;
    const session::SessionGraph *graph = installedGraphOf(*this);
    // Holds one id per binding already accepted, so the same index addresses a binding and its id.
    std::vector<QByteArray> endpointIds;
    endpointIds.reserve(bindings.size());
    bool mainSeen = false;
    for (std::size_t i = 0; i < bindings.size(); ++i) {
        const OutputBinding &binding = bindings[i];
        const QByteArray id = strictEndpointId(binding.endpointId);
        if (id.isEmpty() || binding.endpointId.isEmpty() || binding.mixKey == 0 || binding.left == binding.right
            || !channelInRange(binding.left) || !channelInRange(binding.right))
            return refuse(QStringLiteral("输出端点或声道对无效"));
        // The exchange sets the flag and returns its old value: the first main monitor passes, a
        // second one is refused.
        if (binding.mainMonitor && std::exchange(mainSeen, true))
            return refuse(QStringLiteral("主监听只能绑定一个输出声道对"));
        // Mix keys can only be checked against an installed graph; without one they pass here.
        if (graph && !graphHasMix(*graph, binding.mixKey))
            return refuse(QStringLiteral("输出绑定引用了不存在的混音组"));
        // Compares each binding with the ones before it, which covers every pair once. In
        // exclusive mode a repeated endpoint is enough for a refusal, otherwise the two bindings
        // must also share a channel.
        for (std::size_t earlier = 0; earlier < i; ++earlier) {
            if (endpointIds[earlier] != id)
                continue;
            if (exclusiveMode)
                return refuse(QStringLiteral("独占低延迟模式每个输出端点只支持一个声道对；多声道对请使用共享模式"));
            if (sharesChannel(binding, bindings[earlier]))
                return refuse(QStringLiteral("同一输出声道已绑定，请先明确替换原绑定"));
        }
        endpointIds.push_back(id);
    }

    auto plan = std::make_shared<OutputPlan>();
    plan->bindings = bindings;
    plan->paths.reserve(bindings.size());
    plan->lanes.reserve(bindings.size());

    const OutputPlan *runningPlan = runningPlanAfterRetirement(retiredOutputPlans, outputPlans, postedOutputPlanKey);
    bool deferred = false;

    for (std::size_t i = 0; i < bindings.size(); ++i) {
        const OutputBinding &binding = bindings[i];
        std::shared_ptr<OutputPath> path;
        bool endpointOnline = false;
        // Reuse needs a running path with the same endpoint and the same channel pair. When only
        // the channels differ, endpointOnline stays set without a path, which is the case the
        // exclusive check below refuses.
        if (runningPlan) {
            for (const auto &candidate : runningPlan->paths) {
                if (!candidate || candidate->bindingId != binding.endpointId || !candidate->running.load())
                    continue;
                endpointOnline = true;
                if (candidate->leftChannel == binding.left && candidate->rightChannel == binding.right) {
                    path = candidate;
                    break;
                }
            }
        }
        if (!path) {
            if (exclusiveMode && endpointOnline)
                return refuse(QStringLiteral("更换独占输出声道前须先解绑该端点"));
            if (!ownerWord || !ownerState || !preparationCancel || preparationCancel->isSet() || !endpointDevices)
                return refuse(QStringLiteral("输出安全资源未就绪，原绑定保持不变"));
            // The count includes the binding itself, so an endpoint is shared from 2 upwards.
            const auto sameEndpoint = std::count_if(bindings.begin(), bindings.end(), [&binding](const OutputBinding &other) {
                return other.endpointId == binding.endpointId;
            });
            const bool endpointShared = sameEndpoint >= 2;
            path = std::make_shared<OutputPath>(safetyMuteLatch, &outputHeld,
                                                OutputBindingEntry{binding.endpointId, binding.left, binding.right,
                                                                   binding.mainMonitor, binding.additionalMonitor},
                                                std::uint32_t(mode.load()), endpointShared);
            path->ownershipWord = ownerWord;
            path->ownerLink = ownerWord;
            path->cancelSignal = preparationCancel;
            path->ownerState = makePathOwnerState();
            // A null result skips this binding but lets the loop go on to the remaining ones. If
            // deferred was set on the way, the whole plan is refused after the loop, so no partly
            // filled plan leaves by that route.
            path = obtainOutputPath(std::move(path), deferred);
            if (!path)
                continue;
            if (!path->running.load() || path->threadEnded.load())
                return refuse(outputPathStartFailure(*path));
        }
        plan->paths.push_back(path);
        // The lane keeps a raw pointer. The shared pointer pushed into paths just before it keeps
        // the path alive for as long as the plan lives.
        plan->lanes.push_back(OutputPlanEntry{path.get(), binding.mixKey, binding.mainMonitor, binding.additionalMonitor});
    }
    if (deferred)
        return refuse(WasapiAudio::kDeferredOpeningRefusal);
    // Asked last, so the gate judges the situation after the paths were obtained, which may differ
    // from the one at the start.
    if (bindingGate && !bindingGate())
        return nullptr;
    return plan;
}

bool WasapiAudio::Data::graphHasMix(const session::SessionGraph &graph, std::uint64_t mixKey) const
{
    const auto &mixes = graphBlock->spec(graph).mixes;
    return std::any_of(mixes.begin(), mixes.end(), [mixKey](const session::GraphMix &mix) { return mix.id == mixKey; });
}

bool WasapiAudio::applyOutputBindings(const std::vector<OutputBinding> &bindings, QString &error,
                                      platform::EndpointTransport *transport,
                                      const std::array<std::uint64_t, kVirtualOutputSlots> *transportSlots,
                                      const std::function<bool()> &bindingGate)
{
    Data &data = *m_data;
    std::shared_ptr<OutputPlan> plan = data.prepareOutputPlan(bindings, error, bindingGate);
    if (!plan)
        return false;
    ControlCommand command;
    command.kind = CommandOutputBindings;
    // The command carries a raw pointer, which has to be read before the plan is moved into the
    // submit call below.
    command.outputPlan = plan.get();
    // The slots decide whether the transport part is filled in: without them the transport
    // argument is ignored.
    if (transportSlots) {
        command.option = 1;
        command.transport = transport;
        command.transportSlots = *transportSlots;
    }
    return submitPlanCommand(*this, command, data.outputPlans, std::move(plan), data.postedOutputPlanKey, error);
}

} // namespace zolv::engine

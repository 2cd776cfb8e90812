#include "engine_run.h"

#include "core/audio/engine_graph/session_graph_binding.h"
#include "core/audio/engine/bindings/preparation_record.h"
#include "core/session/common/string_hash.h"
#include "core/session/document/default_session_document.h"

#include <cmath>

namespace zolv::engine::testing {

using namespace platform::host;

EngineRun::EngineRun()
    : services(VirtualServices::Stepping::Automatic, kNanosecondsPerSecond)
    , participant(services)
    , world(services)
    , ownerWord(std::make_shared<AudioOwnershipWord>(ownership::composeWord(0, kOwnerToken, 3)))
    , cancel(std::make_shared<AudioStopContext>())
{
    bindSessionGraphLibrary();
    audio = std::make_unique<WasapiAudio>(&safetyMute, ownerWord, cancel, kOwnerId, services);
}

EngineRun::~EngineRun()
{
    session.reset();
    audio.reset();
}

bool EngineRun::start(const QJsonArray &endpoints, QString &error)
{
    if (!world.loadDescription(QJsonObject{{"endpoints", endpoints}}, &error))
        return false;
    data().endpointDevices = &world;
    session::MixSettings settings;
    settings.micMuted = false;
    settings.emergency = false;
    if (!audio->beginPreparationSession(settings, error, 0))
        return false;
    PreparationRecord nothingPrepared;
    if (audio->armOwnerToken(nothingPrepared, kOwnerToken) != OwnerClear) {
        error = QStringLiteral("owner token not armed");
        return false;
    }
    session = std::make_unique<SessionGraphApplication>(
        *audio, modules::ModuleFormat{kEngineSampleRate, 2, kMaxBlockFrames});
    return session->apply(session::defaultSessionDocument(), {}, error);
}

bool EngineRun::applyInputBindings(const std::vector<InputBinding> &bindings, QString &error)
{
    WasapiAudio::Data &engine = data();
    auto plan = std::make_shared<InputPlan>();
    plan->bindings = bindings;
    plan->replacesDirectInput = 1;
    for (const InputBinding &binding : bindings) {
        std::shared_ptr<InputPath> path = makeInputPath(binding.endpointId, 0);
        path->ownershipWord = ownerWord;
        path->cancelSignal = cancel;
        path->ownerState = std::make_unique<AudioOwnerState>();
        path->ownerState->ownerId = kOwnerId;
        path->ownerState->generation = engine.nextPathGeneration.fetch_add(1);
        if (!path->start(services, world)) {
            error = QStringLiteral("input path did not start");
            return false;
        }
        plan->paths.push_back(path);
        plan->captures.push_back(makeInputCapture(path));
        addInputLane(*plan->captures.back(), binding.sourceKey, binding.left, binding.right, binding.primary != 0);
    }
    ControlCommand command;
    command.kind = CommandInputBindings;
    command.inputPlan = plan.get();
    command.targetKey = engine.objectKeyCounter.fetch_add(1) + 1;
    engine.inputPlans[command.targetKey] = plan;
    if (!audio->submitControlCommand(command, error))
        return false;
    engine.postedInputPlanKey = command.targetKey;
    return true;
}

void EngineRun::pass(int ms)
{
    Event never(EventReset::Manual);
    services.waitOne(never, quint32(ms));
}

QString EngineRun::bindingId(const std::u16string &endpointId)
{
    return QString::fromLatin1(QString::fromStdU16String(endpointId).toUtf8().toBase64());
}

std::uint64_t EngineRun::roleKey(const char16_t *id)
{
    return session::fnv1a64(id);
}

double channelRms(const std::vector<float> &samples, std::uint32_t channels, std::uint32_t channel,
                  std::size_t firstFrame, std::size_t frames)
{
    double sum = 0.0;
    for (std::size_t i = firstFrame; i < firstFrame + frames; ++i) {
        const double value = samples[i * channels + channel];
        sum += value * value;
    }
    return frames ? std::sqrt(sum / double(frames)) : 0.0;
}

int risingCrossings(const std::vector<float> &samples, std::uint32_t channels, std::uint32_t channel,
                    std::size_t firstFrame, std::size_t frames)
{
    int crossings = 0;
    for (std::size_t i = firstFrame + 1; i < firstFrame + frames; ++i)
        crossings += samples[(i - 1) * channels + channel] < 0.0f && samples[i * channels + channel] >= 0.0f ? 1 : 0;
    return crossings;
}

} // namespace zolv::engine::testing

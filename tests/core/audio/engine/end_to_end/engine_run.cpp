/*
 * Builds a complete engine for the end-to-end tests and supplies their test signals and
 * measurements. Simulated and sound-server runs both go through prepareEngine, which attaches the
 * devices, begins the preparation session, arms the owner token and only then installs the session
 * graph. The graph application works on the engine by reference, so it is created after the engine
 * and released before it. Bindings and status lookups share the same encoded endpoint ids and
 * hashed role keys, which is how a test finds the entry for what it bound.
 */
#include "engine_run.h"

#include "core/audio/graph/engine_binding/session_graph_binding.h"
#include "core/audio/engine/bindings/preparation_record.h"
#include "core/session/common/string_hash.h"
#include "core/session/document/default_session_document.h"

#include <QJsonArray>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>

namespace zolv::engine::testing {

using namespace platform::host;

// The owner word is composed with the same kOwnerToken that prepareEngine later arms, so the two
// must change together.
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
    // The graph application refers to *audio, so it goes first; the world and services are
    // declared earlier and outlive both.
    session.reset();
    audio.reset();
}

bool EngineRun::start(const QJsonArray &endpoints, QString &error, const QJsonObject &document)
{
    if (!world.loadDescription(QJsonObject{{"endpoints", endpoints}}, &error))
        return false;
    return prepareEngine(*audio, world, session, error, document);
}

bool prepareEngine(WasapiAudio &audio, EndpointDevices &devices, std::unique_ptr<SessionGraphApplication> &session,
                   QString &error, const QJsonObject &document)
{
    // The engine gets a plain pointer, so the caller must keep the devices alive as long as the
    // engine.
    audio.data().endpointDevices = &devices;
    session::MixSettings settings;
    settings.micMuted = false;
    settings.emergency = false;
    if (!audio.beginPreparationSession(settings, error, 0))
        return false;
    PreparationRecord nothingPrepared;
    // This call takes no error string, so the reason is filled in here for the caller.
    if (audio.armOwnerToken(nothingPrepared, EngineRun::kOwnerToken) != OwnerClear) {
        error = QStringLiteral("owner token not armed");
        return false;
    }
    session = std::make_unique<SessionGraphApplication>(
        audio, modules::ModuleFormat{kEngineSampleRate, 2, kMaxBlockFrames});
    // An empty document means the default session. If apply fails, `session` stays set and still
    // refers to the engine.
    return session->apply(document.isEmpty() ? session::defaultSessionDocument() : document, {}, error);
}

bool SoundServerEngine::start(EndpointDevices &devices, const std::u16string &speakers, const std::u16string &microphone,
                              QString &error)
{
    auto ownerWord = std::make_shared<AudioOwnershipWord>(ownership::composeWord(0, EngineRun::kOwnerToken, 3));
    auto cancel = std::make_shared<AudioStopContext>();
    audio = std::make_unique<WasapiAudio>(&safetyMute, ownerWord, cancel, EngineRun::kOwnerId, platform::host::realServices());
    // The bindings name roles of the session graph, so they are tried only after it has been
    // installed.
    return prepareEngine(*audio, devices, session, error) && bindMicrophoneToMonitor(*audio, microphone, speakers, error);
}

QJsonObject documentWithPlayerSource()
{
    QJsonObject document = zolv::session::defaultSessionDocument();
    // Appends an edited copy of the entry with the given id; fields that `edit` leaves alone keep
    // the original's values. Without a match nothing is appended.
    auto copyOf = [&document](const char *array, const QString &id, const std::function<void(QJsonObject &)> &edit) {
        QJsonArray entries = document.value(QLatin1String(array)).toArray();
        for (const QJsonValue value : entries)
            if (value.toObject().value("id").toString() == id) {
                QJsonObject copy = value.toObject();
                edit(copy);
                // Appending can invalidate the loop's iterators, so the break must follow at once.
                entries.append(copy);
                break;
            }
        // toArray() returned a separate array, so the document changes only when it is put back.
        document.insert(QLatin1String(array), entries);
    };
    copyOf("sources", "source-music", [](QJsonObject &s) {
        s.insert("id", "source-player");
        s.insert("name", "Player");
    });
    copyOf("channels", "channel-music", [](QJsonObject &c) {
        c.insert("id", "channel-player");
        c.insert("name", "Player");
        c.insert("sourceIds", QJsonArray{"source-player"});
    });
    copyOf("sends", "send-music-monitor", [](QJsonObject &s) {
        s.insert("id", "send-player-monitor");
        s.insert("channelId", "channel-player");
    });
    return document;
}

void EngineRun::pass(int ms)
{
    // Nothing sets this event, so the wait ends by timeout alone. `ms` must not be negative: -1
    // would convert to 4294967295.
    Event never(EventReset::Manual);
    services.waitOne(never, quint32(ms));
}

QString EngineRun::bindingId(const std::u16string &endpointId)
{
    // The id goes from UTF-16 through UTF-8 to Base64: "mic" becomes "bWlj".
    return QString::fromLatin1(QString::fromStdU16String(endpointId).toUtf8().toBase64());
}

std::uint64_t EngineRun::roleKey(const char16_t *id)
{
    return session::fnv1a64(id);
}

namespace {

QJsonObject entryWith(const QJsonArray &entries, const char16_t *key, const QString &value)
{
    // The first match wins. toString() gives an empty string for a missing or non-text field, so
    // search for a non-empty value.
    for (const QJsonValue entry : entries)
        if (entry.toObject().value(key).toString() == value)
            return entry.toObject();
    return {};
}

} // namespace

QJsonObject EngineRun::outputStatus(const std::u16string &endpointId) const
{
    return entryWith(audio->status().value(u"outputs").toArray(), u"deviceId", bindingId(endpointId));
}

QJsonObject EngineRun::inputStatus(const char16_t *sourceId) const
{
    // The key is compared as decimal text.
    return entryWith(audio->status().value(u"inputs").toArray(), u"source", QString::number(roleKey(sourceId)));
}

EffectPlayRequest loopingToneClip(double hz, float amplitude)
{
    // The loop is seamless only if hz * 480 / kEngineSampleRate is whole; otherwise the wave
    // breaks at each wrap.
    constexpr std::size_t kFrames = 480;
    auto samples = std::make_shared<std::vector<float>>(2 * kFrames);
    for (std::size_t i = 0; i < kFrames; ++i)
        (*samples)[2 * i] = (*samples)[2 * i + 1] =
            amplitude * float(std::sin(2.0 * std::numbers::pi * hz * double(i) / kEngineSampleRate));
    EffectPlayRequest request;
    request.samples = samples;
    // Counts samples across both channels, not frames: 2 * 480 = 960.
    request.regionEnd = std::int64_t(samples->size());
    request.loop = true;
    request.cueIndex = 0;
    return request;
}

QJsonObject endpointDescription(const QString &id, int rate, int period)
{
    return QJsonObject{{"id", id},
                       {"mixFormat", QJsonObject{{"rate", rate}}},
                       {"defaultEnginePeriod", period},
                       {"fundamentalPeriod", period},
                       {"minEnginePeriod", period},
                       {"maxEnginePeriod", period}};
}

// The range must lie within `samples`. Zero frames give 0.0 instead of a division by zero.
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
    // Starts at the second frame, so each pair lies inside the range. Zero counts as the upper
    // side: -0.1, 0, 0.1 is one crossing. Ten cycles starting at zero give 9, because the first
    // sample has no predecessor.
    for (std::size_t i = firstFrame + 1; i < firstFrame + frames; ++i)
        crossings += samples[(i - 1) * channels + channel] < 0.0f && samples[i * channels + channel] >= 0.0f ? 1 : 0;
    return crossings;
}

std::vector<float> leftChannel(const std::vector<float> &stereo)
{
    // An odd trailing sample is dropped by the integer division.
    std::vector<float> left(stereo.size() / 2);
    for (std::size_t i = 0; i < left.size(); ++i)
        left[i] = stereo[2 * i];
    return left;
}

bool bindMicrophoneToMonitor(WasapiAudio &audio, std::u16string_view microphone, std::u16string_view speakers,
                             QString &error)
{
    OutputBinding output;
    output.endpointId = EngineRun::bindingId(std::u16string(speakers));
    output.mixKey = EngineRun::roleKey(u"mix-monitor");
    output.mainMonitor = 1;
    // A failed output binding skips the input binding and leaves its reason in `error`.
    return audio.applyOutputBindings({output}, error)
        && audio.applyInputBindings({{EngineRun::roleKey(u"source-mic"), EngineRun::bindingId(std::u16string(microphone)), 0, 1, 1}},
                                    error);
}

} // namespace zolv::engine::testing

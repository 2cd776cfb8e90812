// The OBS check report: per input whether it captures the expected device unmuted, unmonitored, on
// the expected track, with every query answered, and whether OBS metered signal on it lately; and
// which input the top-level keys describe.

#include "apps/engine/streaming/obs/obs_connection_data.h"

#include "apps/engine/streaming/obs/obs_limits.h"

namespace zolv::engine {

using namespace obs;

// Makes one pass over the known inputs, turning each into a JSON entry of settings, checks and
// meter state, and picks at most one entry to speak for the whole connection. The pick is the
// input whose UUID is configured or, with none configured, the sole input that captures the
// expected device. The top-level flags are then copied from that entry, so they cannot disagree
// with the list. Without a pick they are false and the peak is 0. Nothing in the connection's
// state is changed.
QJsonObject ObsConnection::statusJson() const
{
    const qint64 time = now();
    QJsonArray inputs;
    QJsonObject selected;
    bool haveSelected = false;
    int matching = 0;
    QJsonObject onlyMatch;
    for (const InputState &input : d->inputs) {
        // Explicit settings are laid over the defaults, since OBS leaves out of an input's
        // settings what was never changed. An input with no device_id of its own thus reports the
        // default one.
        QJsonObject settings = input.defaultSettings;
        for (auto it = input.settings.begin(); it != input.settings.end(); ++it)
            settings.insert(it.key(), it.value());
        const QString deviceId = settings.value(QStringLiteral("device_id")).toString();
        // An empty expectation matches nothing, or an input without a device_id would equal it.
        // "default" is refused too, as it names whatever device the system currently picks.
        const bool deviceMatches = !d->expectedDeviceId.isEmpty() && deviceId != QLatin1String("default")
                                   && deviceId == d->expectedDeviceId;
        const bool checksComplete = input.answered.size() == perInputRequestTypes().size();
        // A negative meterAt means no level has arrived yet. A level exactly kMeterFreshMs old
        // still counts.
        const bool meterReceived = input.meterAt >= 0 && time - input.meterAt <= kMeterFreshMs;
        // Comparing with a JSON false, rather than using toBool(), keeps a null or missing mute
        // state from passing as unmuted. Tracks are keyed by decimal text: expected track 2 looks
        // up "2", and an absent key fails.
        const bool configurationVerified = checksComplete && deviceMatches && input.muted == QJsonValue(false)
                                           && input.monitorType == QLatin1String("OBS_MONITORING_TYPE_NONE")
                                           && input.audioTracks.value(QString::number(d->expectedTrack)) == QJsonValue(true);
        const QJsonObject entry{{QStringLiteral("uuid"), input.uuid},
                                {QStringLiteral("name"), input.name},
                                {QStringLiteral("kind"), input.kind},
                                {QStringLiteral("deviceId"), deviceId},
                                {QStringLiteral("deviceMatches"), deviceMatches},
                                {QStringLiteral("checksComplete"), checksComplete},
                                {QStringLiteral("muted"), input.muted},
                                {QStringLiteral("monitorType"), input.monitorType},
                                {QStringLiteral("tracks"), input.audioTracks},
                                {QStringLiteral("configurationVerified"), configurationVerified},
                                {QStringLiteral("inputActivity"), meterReceived && input.peak > 0},
                                {QStringLiteral("inputPeak"), meterReceived ? input.peak : 0.0},
                                {QStringLiteral("meterReceived"), meterReceived},
                                {QStringLiteral("active"), input.videoActive}};
        inputs.append(entry);
        if (!d->inputUuid.isEmpty() && input.uuid == d->inputUuid) {
            selected = entry;
            haveSelected = true;
        }
        if (deviceMatches) {
            ++matching;
            onlyMatch = entry;
        }
    }
    QString selectedUuid = d->inputUuid;
    // Two or more matches are ambiguous, so none is picked. A configured UUID that is not in the
    // list gets no fallback either: it is still reported as inputUuid, with the flags false.
    if (d->inputUuid.isEmpty() && matching == 1) {
        selected = onlyMatch;
        haveSelected = true;
        selectedUuid = onlyMatch.value(QStringLiteral("uuid")).toString();
    }
    const auto selectedFlag = [&](const char *key) {
        return haveSelected && selected.value(QLatin1String(key)).toBool();
    };
    return QJsonObject{
        {QStringLiteral("available"), true},
        {QStringLiteral("processDetected"), d->processDetected},
        {QStringLiteral("detectedClients"), d->detectedClients},
        {QStringLiteral("connecting"), d->connecting},
        {QStringLiteral("connected"), d->connected},
        {QStringLiteral("identified"), d->identified},
        {QStringLiteral("authenticated"), d->identified},
        {QStringLiteral("authenticationRequired"), d->authenticationRequired},
        {QStringLiteral("authState"), d->authState},
        {QStringLiteral("configurationVerified"), d->identified && selectedFlag("configurationVerified")},
        {QStringLiteral("engineReady"), d->engineReady},
        {QStringLiteral("inputActivity"), d->identified && selectedFlag("inputActivity")},
        {QStringLiteral("inputPeak"), haveSelected ? selected.value(QStringLiteral("inputPeak")).toDouble() : 0.0},
        {QStringLiteral("meterReceived"), selectedFlag("meterReceived")},
        {QStringLiteral("inputUuid"), selectedUuid},
        {QStringLiteral("expectedDeviceId"), d->expectedDeviceId},
        {QStringLiteral("expectedTrack"), d->expectedTrack},
        {QStringLiteral("port"), d->port},
        {QStringLiteral("obsVersion"), d->obsVersion},
        {QStringLiteral("inputs"), inputs},
        {QStringLiteral("readOnly"), true},
        {QStringLiteral("error"), d->error},
    };
}

} // namespace zolv::engine

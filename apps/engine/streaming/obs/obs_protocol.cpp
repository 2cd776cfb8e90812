// The obs-websocket 5 exchange: Hello, Identify (with the challenge answered when OBS asks for a
// password), Identified, the read-only requests and their answers, and the input events.

#include "apps/engine/streaming/obs/obs_connection_data.h"

#include "apps/engine/streaming/obs/obs_limits.h"

#include <QJsonDocument>
#include <QJsonParseError>

#include <cmath>

namespace zolv::engine {

using namespace obs;

namespace {

// Drives the exchange from the first message to the input reports. handleMessage checks the
// envelope and passes the data on by operation code. Hello is answered with Identify, Identified
// triggers GetVersion, its list of supported requests permits GetInputList, and each input capture
// found is then asked the five queries. sendRequest records each query under an id, by which
// handleResponse finds it again. Answers and events fill the same input records. A breach of the
// handshake or message form resets the connection through fail, while a refused query or a bad
// field in an input's answer only sets the error text.
enum OpCode { Hello = 0, Identify = 1, Identified = 2, Event = 5, Request = 6, RequestResponse = 7 };

bool isIntegral(const QJsonValue &value, double low, double high)
{
    if (!value.isDouble())
        return false;
    const double number = value.toDouble();
    return std::isfinite(number) && std::floor(number) == number && number >= low && number <= high;
}

const QStringList kMonitorTypes{QStringLiteral("OBS_MONITORING_TYPE_NONE"), QStringLiteral("OBS_MONITORING_TYPE_MONITOR_ONLY"),
                                QStringLiteral("OBS_MONITORING_TYPE_MONITOR_AND_OUTPUT")};

// The peak of one meter entry: the largest second element of its channel triples, or none when the
// entry breaks the protocol's form.
std::optional<double> meterPeak(const QJsonValue &levels)
{
    // A single malformed channel rejects the entire entry, so no peak is formed from part of the
    // data.
    if (!levels.isArray())
        return std::nullopt;
    const QJsonArray channels = levels.toArray();
    if (channels.isEmpty() || channels.size() > kMeterChannelLimit)
        return std::nullopt;
    double peak = 0;
    for (const QJsonValue &channel : channels) {
        if (!channel.isArray() || channel.toArray().size() != 3)
            return std::nullopt;
        const QJsonValue value = channel.toArray().at(1);
        if (!value.isDouble() || !std::isfinite(value.toDouble()) || value.toDouble() < 0)
            return std::nullopt;
        // For the channels [0.2, 0.5, 0.6] and [0.1, 0.7, 0.8] the second elements are 0.5 and
        // 0.7, so the result is 0.7.
        peak = std::max(peak, value.toDouble());
    }
    return peak;
}

} // namespace

void ObsConnection::handleMessage(const QByteArray &message)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(message, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        fail(QStringLiteral("OBS 返回无效 JSON"));
        return;
    }
    const QJsonObject root = document.object();
    const QJsonValue op = root.value(QStringLiteral("op"));
    const QJsonValue data = root.value(QStringLiteral("d"));
    // This tests form only. Codes such as 8 or 9 pass here and are refused as unsupported at the
    // end of the chain.
    if (!isIntegral(op, 0, 9) || !data.isObject()) {
        fail(QStringLiteral("OBS 消息格式无效"));
        return;
    }
    const int code = op.toInt();
    if (code == Hello) {
        handleHello(data.toObject());
    } else if (code == Identified) {
        // Hello and Identified are dispatched before the test for identification, since they are
        // the messages that lead to it. Their handlers check the order themselves.
        handleIdentified(data.toObject());
    } else if (!d->identified) {
        fail(QStringLiteral("OBS 在完成鉴权前发送了业务消息"));
    } else if (code == Event) {
        handleEvent(data.toObject());
    } else if (code == RequestResponse) {
        handleResponse(data.toObject());
    } else {
        fail(QStringLiteral("OBS 返回了不支持的消息操作码"));
    }
}

void ObsConnection::handleHello(const QJsonObject &data)
{
    // A second Hello is refused as well as a wrong version. A missing rpcVersion reads as 0 and so
    // fails the same test.
    if (d->helloReceived || d->identified || data.value(QStringLiteral("rpcVersion")).toDouble() != 1) {
        fail(QStringLiteral("OBS 握手版本或顺序无效"));
        return;
    }
    d->helloReceived = true;
    d->obsVersion = data.value(QStringLiteral("obsStudioVersion")).toString();
    // The subscription mask adds up bits 3, 16 and 17: 8 + 65536 + 131072 = 196616.
    QJsonObject identify{{QStringLiteral("rpcVersion"), 1}, {QStringLiteral("eventSubscriptions"), kEventSubscriptions}};
    // Without this member OBS asks for no password, and one that was supplied is not used;
    // handleIdentified wipes it later.
    if (data.contains(QStringLiteral("authentication"))) {
        const QJsonObject challenge = data.value(QStringLiteral("authentication")).toObject();
        const QJsonValue salt = challenge.value(QStringLiteral("salt"));
        const QJsonValue nonce = challenge.value(QStringLiteral("challenge"));
        // When "authentication" is not an object, both values come out undefined and are refused
        // here too.
        if (!isBoundedObsText(salt, kChallengeUnits) || !isBoundedObsText(nonce, kChallengeUnits)) {
            fail(QStringLiteral("OBS 鉴权挑战无效"));
            return;
        }
        d->authenticationRequired = true;
        // Salt and challenge enter the hash as the text received; they are not decoded from Base64
        // first.
        identify.insert(QStringLiteral("authentication"),
                        QString::fromLatin1(obsAuthenticationString(d->password, salt.toString().toUtf8(),
                                                                    nonce.toString().toUtf8())));
    }
    d->authState = d->authenticationRequired ? QStringLiteral("authenticating") : QStringLiteral("identifying");
    enqueueMessage(QJsonObject{{QStringLiteral("op"), Identify}, {QStringLiteral("d"), identify}});
    emit changed();
}

void ObsConnection::handleIdentified(const QJsonObject &data)
{
    // Identified counts only after Hello and only once. A missing negotiated version reads as 0
    // and is refused.
    if (!d->helloReceived || d->identified || data.value(QStringLiteral("negotiatedRpcVersion")).toDouble() != 1) {
        fail(QStringLiteral("OBS 鉴权响应顺序或版本无效"));
        return;
    }
    d->identified = true;
    // Ends the handshake time limit in poll. From here on each query has its own limit.
    d->connecting = false;
    d->authState = d->authenticationRequired ? QStringLiteral("authenticated") : QStringLiteral("notRequired");
    // The password is stored only now, when OBS has accepted it, so a wrong one does not replace a
    // remembered one. If OBS asked for none, nothing is written, as the password was never tested.
    // A failed write sets the error but keeps the connection.
    if (d->rememberPassword && d->authenticationRequired) {
        QString error;
        if (!d->passwords->write(d->port, d->password, error))
            d->error = error;
    }
    // Must follow the write above, which still needs the password. Nothing later in the exchange
    // uses it.
    wipeBytes(d->password);
    sendRequest(QStringLiteral("GetVersion"), QJsonObject(), QString());
    emit changed();
}

void ObsConnection::sendRequest(const QString &type, const QJsonObject &data, const QString &inputUuid)
{
    if (!d->identified || d->pending.size() >= kPendingLimit)
        return;
    // GetVersion is exempt because its answer is what fills the list of supported requests.
    if (type != QLatin1String("GetVersion") && !d->availableRequests.contains(type)) {
        d->error = QStringLiteral("OBS 不支持所需查询：") + type;
        return;
    }
    // The counter is not reset between connections or refreshes, so a late answer cannot match a
    // newer request by its id.
    const QString id = QString::number(++d->lastRequestId);
    // The clock starts when the request is queued, so time spent waiting in the send queue counts
    // towards the limit.
    d->pending.insert(id, PendingRequest{type, inputUuid, now()});
    enqueueMessage(QJsonObject{{QStringLiteral("op"), Request},
                               {QStringLiteral("d"), QJsonObject{{QStringLiteral("requestType"), type},
                                                                 {QStringLiteral("requestId"), id},
                                                                 {QStringLiteral("requestData"), data}}}});
}

void ObsConnection::handleResponse(const QJsonObject &data)
{
    const QJsonValue idValue = data.value(QStringLiteral("requestId"));
    // An id may come back as a string or a number; both 7 and "7" find the entry "7".
    const QString id = idValue.isDouble() ? QString::number(idValue.toInteger()) : idValue.toString();
    const auto found = d->pending.find(id);
    // An unknown id is no error: the request may have timed out in poll or been dropped by
    // refreshInputs.
    if (found == d->pending.end())
        return;
    // Copied because the erase below destroys the entry, while the checks and handlers still need
    // its type and input.
    const PendingRequest request = *found;
    d->pending.erase(found);
    const QJsonValue status = data.value(QStringLiteral("requestStatus"));
    if (data.value(QStringLiteral("requestType")).toString() != request.requestType || !status.isObject()) {
        fail(QStringLiteral("OBS 查询响应不匹配"));
        return;
    }
    const QJsonObject statusObject = status.toObject();
    // Both values are compared as JSON, so the string "true" or a missing code does not count as
    // success.
    if (statusObject.value(QStringLiteral("result")) == QJsonValue(true)
        && statusObject.value(QStringLiteral("code")) == QJsonValue(100)) {
        // handleSuccess can end in fail, which resets the connection and emits changed itself. The
        // comparison afterwards avoids another signal for the old generation.
        const quint64 generation = d->generation;
        handleSuccess(request, data.value(QStringLiteral("responseData")).toObject());
        if (generation == d->generation)
            emit changed();
        return;
    }
    // A refused query leaves the connection and the other queries running. A missing code is shown
    // as 0.
    d->error = QStringLiteral("OBS 查询失败：%1（%2）")
                   .arg(request.requestType)
                   .arg(qint64(statusObject.value(QStringLiteral("code")).toDouble(0)));
    emit changed();
}

void ObsConnection::handleSuccess(const PendingRequest &request, const QJsonObject &response)
{
    if (request.requestType == QLatin1String("GetVersion")) {
        const QJsonValue available = response.value(QStringLiteral("availableRequests"));
        if (!available.isArray()) {
            fail(QStringLiteral("OBS 未返回查询能力列表"));
            return;
        }
        for (const QJsonValue &type : available.toArray()) {
            if (type.isString())
                d->availableRequests.insert(type.toString());
        }
        if (response.value(QStringLiteral("obsVersion")).isString())
            d->obsVersion = response.value(QStringLiteral("obsVersion")).toString();
        // Has to follow the loop above: with the list still empty, sendRequest would report
        // GetInputList as unsupported.
        sendRequest(QStringLiteral("GetInputList"), QJsonObject(), QString());
    } else if (request.requestType == QLatin1String("GetInputList")) {
        handleInputList(response);
    } else if (!request.inputUuid.isEmpty()) {
        handleInputAnswer(request, response);
    }
}

void ObsConnection::handleInputList(const QJsonObject &response)
{
    const QJsonValue list = response.value(QStringLiteral("inputs"));
    // The limit counts inputs of every kind, before the filter below: 256 are accepted, 257 reset
    // the connection.
    if (!list.isArray() || list.toArray().size() > kInputLimit) {
        fail(QStringLiteral("OBS 输入列表无效或超过 256 个上限"));
        return;
    }
    for (const QJsonValue &entry : list.toArray()) {
        const QJsonObject input = entry.toObject();
        const QString uuid = input.value(QStringLiteral("inputUuid")).toString();
        const QString kind = input.value(QStringLiteral("inputKind")).toString();
        // Other kinds are skipped before the UUID test, so a missing UUID on one of them raises no
        // error.
        if (kind != QLatin1String(kInputCaptureKind))
            continue;
        // The map must be empty when a new list arrives, as refreshInputs leaves it; otherwise
        // inputs already known would count as duplicates. Inputs accepted before the faulty entry
        // stay, with their queries.
        if (uuid.isEmpty() || d->inputs.contains(uuid)) {
            d->error = QStringLiteral("OBS 未返回唯一输入 UUID，无法核对持久来源");
            return;
        }
        InputState state;
        state.uuid = uuid;
        state.name = input.value(QStringLiteral("inputName")).toString();
        state.kind = kind;
        // Stored before its queries go out, because handleInputAnswer looks the input up by UUID
        // and drops answers that find none.
        d->inputs.insert(uuid, state);
        for (const QString &type : perInputRequestTypes()) {
            // Default settings belong to a kind, not to one input, so this query names the kind.
            // The UUID is still passed to sendRequest, which lets the answer reach the right
            // input. Two captures of the same kind therefore ask twice.
            const QJsonObject data = type == QLatin1String("GetInputDefaultSettings")
                                         ? QJsonObject{{QStringLiteral("inputKind"), kind}}
                                         : QJsonObject{{QStringLiteral("inputUuid"), uuid}};
            sendRequest(type, data, uuid);
        }
    }
}

void ObsConnection::handleInputAnswer(const PendingRequest &request, const QJsonObject &response)
{
    const auto found = d->inputs.find(request.inputUuid);
    if (found == d->inputs.end())
        return;
    InputState &input = *found;
    const QString &type = request.requestType;
    bool valid = true;
    if (type == QLatin1String("GetInputSettings")) {
        const QJsonValue settings = response.value(QStringLiteral("inputSettings"));
        // The kind is checked against the listed one, so settings reported for a different kind
        // are not stored.
        valid = settings.isObject() && response.value(QStringLiteral("inputKind")).toString() == input.kind;
        if (valid)
            input.settings = settings.toObject();
    } else if (type == QLatin1String("GetInputDefaultSettings")) {
        const QJsonValue settings = response.value(QStringLiteral("defaultInputSettings"));
        valid = settings.isObject();
        if (valid)
            input.defaultSettings = settings.toObject();
    } else if (type == QLatin1String("GetInputMute")) {
        // The field starts as JSON null, so an input whose mute state is still unknown differs
        // from one that is not muted.
        const QJsonValue muted = response.value(QStringLiteral("inputMuted"));
        valid = muted.isBool();
        if (valid)
            input.muted = muted;
    } else if (type == QLatin1String("GetInputAudioMonitorType")) {
        const QJsonValue monitor = response.value(QStringLiteral("monitorType"));
        valid = monitor.isString() && kMonitorTypes.contains(monitor.toString());
        if (valid)
            input.monitorType = monitor.toString();
    } else if (type == QLatin1String("GetInputAudioTracks")) {
        const QJsonValue tracks = response.value(QStringLiteral("inputAudioTracks"));
        valid = tracks.isObject();
        if (valid) {
            input.audioTracks = tracks.toObject();
            // Tracks "1" to "6" must each be present as a boolean. If "6" is missing, the query is
            // not marked as answered.
            for (int track = 1; track <= kTrackCount; ++track)
                valid = valid && input.audioTracks.value(QString::number(track)).isBool();
        }
    }
    // Only a valid answer is marked, so the set shows which of the five queries delivered usable
    // data. An invalid one sets the error and keeps the connection.
    if (valid)
        input.answered.insert(type);
    else
        d->error = QStringLiteral("OBS 查询字段无效：") + type;
}

void ObsConnection::handleEvent(const QJsonObject &data)
{
    const QString type = data.value(QStringLiteral("eventType")).toString();
    const QJsonObject event = data.value(QStringLiteral("eventData")).toObject();
    if (type == QLatin1String("InputVolumeMeters")) {
        const QJsonValue entries = event.value(QStringLiteral("inputs"));
        // Malformed meter data is dropped without an error or a signal; unlike a bad input list,
        // it does not reset the connection.
        if (!entries.isArray() || entries.toArray().size() > kInputLimit)
            return;
        for (const QJsonValue &entry : entries.toArray()) {
            const QJsonObject meter = entry.toObject();
            const auto found = d->inputs.find(meter.value(QStringLiteral("inputUuid")).toString());
            // Meters can also arrive for inputs that were filtered out of the list, so an unknown
            // UUID is simply passed over.
            if (found == d->inputs.end())
                continue;
            // A broken entry leaves the earlier peak and its time untouched, so the old reading
            // goes on ageing.
            if (const std::optional<double> peak = meterPeak(meter.value(QStringLiteral("inputLevelsMul")))) {
                found->peak = *peak;
                found->meterAt = now();
            }
        }
        emit changed();
        return;
    }
    // These changes can make the stored list or settings stale, so everything is asked again
    // instead of patched. refreshInputs emits changed itself, hence the return.
    if (type == QLatin1String("InputCreated") || type == QLatin1String("InputRemoved")
        || type == QLatin1String("InputNameChanged") || type == QLatin1String("InputSettingsChanged")) {
        refreshInputs();
        return;
    }
    const auto found = d->inputs.find(event.value(QStringLiteral("inputUuid")).toString());
    if (found != d->inputs.end()) {
        if (type == QLatin1String("InputMuteStateChanged")) {
            // A value of the wrong type is ignored and the last known state stays.
            if (event.value(QStringLiteral("inputMuted")).isBool())
                found->muted = event.value(QStringLiteral("inputMuted"));
        } else if (type == QLatin1String("InputAudioMonitorTypeChanged")) {
            found->monitorType = event.value(QStringLiteral("monitorType")).toString();
        } else if (type == QLatin1String("InputAudioTracksChanged")) {
            found->audioTracks = event.value(QStringLiteral("inputAudioTracks")).toObject();
        } else if (type == QLatin1String("InputActiveStateChanged")) {
            if (event.value(QStringLiteral("videoActive")).isBool())
                found->videoActive = event.value(QStringLiteral("videoActive")).toBool();
        }
    }
    // Reached also by unknown event types and unlisted inputs, so a signal does not prove that
    // something changed.
    emit changed();
}

} // namespace zolv::engine

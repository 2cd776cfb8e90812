// The OBS connection's commands, its one-second poll with the time limits, and the detection step.

#include "apps/engine/streaming/obs/obs_connection_data.h"

#include "apps/engine/streaming/obs/obs_limits.h"
#include "apps/engine/streaming/obs/secret_service_password_store.h"
#include "platform/host/timing/clock.h"

#include <QCryptographicHash>

#include <cmath>
#include <cstring>

namespace zolv::engine {

using namespace obs;

namespace {

// Starts, resets and supervises one OBS connection whose state sits in the shared private record.
// connectToObs checks its arguments and gets the password before it resets the old connection,
// stores the new values and starts the transport. Failures here and in the message handling go
// through fail, which builds on disconnectFromObs. poll repeats the program detection, then ends
// an overdue handshake or drops overdue queries. A generation number, raised by each reset, lets
// code that is still running notice that its connection is gone.
const QStringList kConnectKeys{QStringLiteral("port"), QStringLiteral("expectedTrack"), QStringLiteral("password"),
                               QStringLiteral("rememberPassword"), QStringLiteral("inputUuid"),
                               QStringLiteral("expectedDeviceId")};

// A present value must be an integral JSON number within the range.
bool readBoundedInteger(const QJsonObject &args, const QString &key, int fallback, int low, int high, int &value)
{
    const QJsonValue given = args.value(key);
    // Only an absent key takes the fallback. A JSON null is present but not a number, so it is
    // refused.
    if (given.isUndefined()) {
        value = fallback;
        return true;
    }
    if (!given.isDouble())
        return false;
    const double number = given.toDouble();
    // 4455 passes for a port; 4455.5, 0 and 65536 do not. After this test the cast to int loses
    // nothing.
    if (!std::isfinite(number) || std::floor(number) != number || number < low || number > high)
        return false;
    value = int(number);
    return true;
}

} // namespace

void wipeBytes(QByteArray &bytes)
{
    if (!bytes.isEmpty()) {
        // Writes through the array's own storage, detached first so that no shared copy survives.
        char *data = bytes.data();
        // The volatile pointer keeps the compiler from dropping writes to memory that is released
        // right afterwards.
        volatile char *cursor = data;
        for (qsizetype index = 0; index < bytes.size(); ++index)
            cursor[index] = 0;
    }
    bytes.clear();
}

bool isBoundedObsText(const QJsonValue &value, int limit)
{
    if (!value.isString())
        return false;
    const QString text = value.toString();
    return text.size() <= limit && !text.contains(QChar(0));
}

QByteArray obsAuthenticationString(const QByteArray &password, const QByteArray &salt, const QByteArray &challenge)
{
    QCryptographicHash first(QCryptographicHash::Sha256);
    first.addData(password);
    first.addData(salt);
    QByteArray digest = first.result();
    // The second hash takes the Base64 text of the first digest, 44 characters for its 32 bytes,
    // not the raw digest.
    QByteArray secret = digest.toBase64();
    wipeBytes(digest);
    QCryptographicHash second(QCryptographicHash::Sha256);
    second.addData(secret);
    second.addData(challenge);
    wipeBytes(secret);
    return second.result().toBase64();
}

const QStringList &perInputRequestTypes()
{
    static const QStringList types{QStringLiteral("GetInputSettings"), QStringLiteral("GetInputDefaultSettings"),
                                   QStringLiteral("GetInputMute"), QStringLiteral("GetInputAudioMonitorType"),
                                   QStringLiteral("GetInputAudioTracks")};
    return types;
}

ObsConnection::ObsConnection(QObject *parent)
    : ObsConnection(Environment(), parent)
{
}

ObsConnection::ObsConnection(Environment environment, QObject *parent)
    : QObject(parent),
      d(std::make_unique<Data>())
{
    // The clock is borrowed, not owned, so a caller's clock must outlive this object. The password
    // store and system view are moved in and owned.
    d->clock = environment.clock ? environment.clock : &platform::host::systemClock();
    d->passwords = environment.passwords ? std::move(environment.passwords) : makeSecretServicePasswordStore();
    d->system = environment.system ? std::move(environment.system) : makeSystemStreamingView();
    d->companionRules = std::move(environment.companionRules);
    d->pollTimer.setInterval(kPollIntervalMs);
    connect(&d->pollTimer, &QTimer::timeout, this, &ObsConnection::poll);
    if (environment.pollTimer)
        d->pollTimer.start();
    // The first detection runs at once instead of after the first timer interval; no attempt is
    // under way yet, so no time limit applies.
    poll();
}

ObsConnection::~ObsConnection()
{
    d->pollTimer.stop();
    ++d->generation;
    closeSocket();
    wipeBytes(d->password);
}

qint64 ObsConnection::now() const
{
    return qint64(d->clock->tickCount64());
}

bool ObsConnection::connectToObs(const QJsonObject &args, QString &errorText)
{
    errorText = QString();
    // One unknown key refuses the whole call, so a misspelt option is reported instead of silently
    // falling back to its default.
    for (auto it = args.begin(); it != args.end(); ++it) {
        if (!kConnectKeys.contains(it.key())) {
            errorText = QStringLiteral("不支持的 OBS 连接字段：") + it.key();
            return false;
        }
    }
    int port = kDefaultPort;
    int track = kDefaultTrack;
    if (!readBoundedInteger(args, QStringLiteral("port"), kDefaultPort, 1, 65535, port)
        || !readBoundedInteger(args, QStringLiteral("expectedTrack"), kDefaultTrack, 1, kTrackCount, track)) {
        errorText = QStringLiteral("OBS 端口或音轨无效");
        return false;
    }
    const QList<QPair<const char *, int>> texts{{"password", kPasswordUnits}, {"inputUuid", kTextUnits},
                                                {"expectedDeviceId", kTextUnits}};
    for (const auto &[key, limit] : texts) {
        const QJsonValue value = args.value(QLatin1String(key));
        if (!value.isUndefined() && !isBoundedObsText(value, limit)) {
            errorText = QStringLiteral("OBS 文字参数无效");
            return false;
        }
    }
    const QJsonValue remember = args.value(QStringLiteral("rememberPassword"));
    if (!remember.isUndefined() && !remember.isBool()) {
        errorText = QStringLiteral("记住密码必须为布尔值");
        return false;
    }
    QByteArray password;
    // An empty password given in the arguments counts as given and skips the store. When the store
    // answers without having one, the password stays empty and the attempt goes on.
    if (args.contains(QStringLiteral("password"))) {
        password = args.value(QStringLiteral("password")).toString().toUtf8();
    } else if (!d->passwords->read(port, password, errorText)) {
        wipeBytes(password);
        return false;
    }
    // Counts UTF-8 bytes, whereas the earlier limit counts UTF-16 units. 512 units make at most
    // 1536 bytes, so only a password read from the store can exceed 2560 here.
    if (password.size() > kStoredPasswordBytes) {
        wipeBytes(password);
        errorText = QStringLiteral("OBS 密码超过系统凭据长度限制");
        return false;
    }

    // Must come after all checks, so that a refused call leaves the running connection alone, and
    // before the assignments, because the reset wipes the password.
    disconnectFromObs();
    d->port = port;
    d->expectedTrack = track;
    d->password = std::move(password);
    d->rememberPassword = remember.toBool(false);
    d->inputUuid = args.value(QStringLiteral("inputUuid")).toString();
    d->expectedDeviceId = args.value(QStringLiteral("expectedDeviceId")).toString();
    // The reset keeps the last error text, so a new attempt has to clear it here.
    d->error.clear();
    d->authState = QStringLiteral("connecting");
    d->connecting = true;
    d->connectStartedAt = now();
    startTransport();
    emit changed();
    return true;
}

void ObsConnection::disconnectFromObs()
{
    // Lets handleResponse see that a reset happened while it was handling an answer.
    ++d->generation;
    closeSocket();
    d->connecting = false;
    d->connected = false;
    d->identified = false;
    d->helloReceived = false;
    d->authenticationRequired = false;
    d->authState = QStringLiteral("disconnected");
    d->inputs.clear();
    d->pending.clear();
    d->availableRequests.clear();
    // A queued Identify message can hold the authentication answer, so the messages are
    // overwritten before the queue is emptied.
    for (QByteArray &message : d->sendQueue)
        wipeBytes(message);
    d->sendQueue.clear();
    d->unwrittenBytes = 0;
    d->obsVersion = QString();
    wipeBytes(d->password);
    emit changed();
}

void ObsConnection::refreshInputs()
{
    if (!d->identified)
        return;
    d->inputs.clear();
    // Answers to the forgotten requests may still arrive; handleResponse finds no entry for their
    // ids and ignores them.
    d->pending.clear();
    d->sendQueue.clear();
    sendRequest(QStringLiteral("GetInputList"), QJsonObject(), QString());
    emit changed();
}

void ObsConnection::setEngineReady(bool ready)
{
    if (d->engineReady == ready)
        return;
    d->engineReady = ready;
    emit changed();
}

void ObsConnection::fail(const QString &message)
{
    // The reset comes first because it sets the state to "disconnected", which would otherwise
    // replace "failed". It also emits changed, so listeners hear twice.
    disconnectFromObs();
    d->error = message;
    d->authState = QStringLiteral("failed");
    emit changed();
}

void ObsConnection::poll()
{
    detectStreamingPrograms();
    const qint64 time = now();
    // An attempt aged exactly 6000 ms still stands; 6001 ms fails it. handleIdentified clears the
    // flag and so ends this limit.
    if (d->connecting && time - d->connectStartedAt > kTimeLimitMs) {
        fail(QStringLiteral("OBS 连接或鉴权超时"));
        return;
    }
    // The request ids are walked in the order of their texts; the last one that timed out names the error.
    for (auto it = d->pending.begin(); it != d->pending.end();) {
        if (time - it->sentAt > kTimeLimitMs) {
            // A late query costs only its own entry, and the connection stays up. If requests 9
            // and 10 expire together, "10" sorts first and the error names request 9.
            d->error = QStringLiteral("OBS 查询超时：") + it->requestType;
            it = d->pending.erase(it);
        } else {
            ++it;
        }
    }
    emit changed();
}

void ObsConnection::detectStreamingPrograms()
{
    d->detectedClients = detectStreamingClients(d->system->processes(), d->system->windows(), d->companionRules);
    d->processDetected = d->detectedClients.contains(obsStudioLabel());
}

} // namespace zolv::engine

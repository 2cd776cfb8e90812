/*
 * Copies the members of a parsed request line into a LeaseRequest first and judges the structure
 * last, so a refused request still carries its nonce for a reply.
 */
#include "platform/route_guardian/process/channel/lease_request.h"

#include "platform/route_guardian/process/channel/guardian_channel.h"

#include <QJsonValue>

namespace zolv::platform::route_guardian {

namespace {

// The pid must be a JSON string: "1234" reads, the number 1234 does not. "0" and "4294967296" are
// refused, the latter because it would not fit 32 bits. On failure pid is left untouched.
bool readDecimalPid(const QJsonValue &value, std::uint32_t &pid)
{
    if (!value.isString())
        return false;
    bool parsed = false;
    const qulonglong number = value.toString().toULongLong(&parsed, 10);
    if (!parsed || number < 1 || number > 4294967295ULL)
        return false;
    pid = std::uint32_t(number);
    return true;
}

} // namespace

bool readLeaseRequest(const QJsonObject &line, LeaseRequest &request)
{
    request.nonce = channelString(line.value(QStringLiteral("nonce")));
    // An engine that is not an object becomes an empty one, so its pid is missing and the check
    // fails.
    request.engine = line.value(QStringLiteral("engine")).toObject();
    const bool pidRead = readDecimalPid(request.engine.value(QStringLiteral("pid")), request.enginePid);
    const QJsonValue ingress = line.value(QStringLiteral("ingress"));
    const QJsonValue directory = line.value(QStringLiteral("directory"));
    const QJsonValue changeDefaults = line.value(QStringLiteral("changeDefaults"));
    // A wrong type converts to "" or false here, so the raw values are kept for the type checks at
    // the end.
    request.ingress = ingress.toString();
    request.directory = directory.toString();
    request.changeDefaults = changeDefaults.toBool();
    request.muteOutput = line.value(QStringLiteral("muteOutput")).toBool(false);
    request.physicalMonitor = channelString(line.value(QStringLiteral("physicalMonitor")));
    request.liveRenders = line.value(QStringLiteral("liveRenders")).toArray();
    request.expectedDefault = channelString(line.value(QStringLiteral("expectedDefault")));

    const QJsonValue schema = line.value(QStringLiteral("schema"));
    const bool schemaValid = schema.isDouble() && schema.toDouble() == kLeaseRequestSchema;
    return schemaValid && isValidLeaseNonce(request.nonce) && ingress.isString() && directory.isString()
        && changeDefaults.isBool() && pidRead;
}

} // namespace zolv::platform::route_guardian

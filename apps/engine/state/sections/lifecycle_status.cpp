/*
 * Turns one set of lifecycle inputs into the section's JSON. Flags, epoch, token and saturation
 * are all taken from the same ownership word, while the lifecycle name combines its flags with the
 * separate claim state. Counters passed through decimalText go out as text, since a JSON number
 * read as a double is exact only up to 2^53.
 */
#include "apps/engine/state/sections/lifecycle_status.h"

#include "apps/engine/state/writing/state_json.h"
#include "core/audio/engine/bindings/preparation_record.h"
#include "core/audio/engine/ownership/ownership_word.h"
#include "core/audio/engine/reports/json_members.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <array>

namespace zolv::engine {

namespace {

// The silence reasons by flag bit, bit 0 first.
constexpr std::array<const char *, 8> kReasonNames{"user_panic", "fault",      "stopped",            "preparing",
                                                   "stopping",   "owner_lost", "native_unconfirmed", "unsupported"};

QString lifecycleName(std::uint32_t claimState, std::uint8_t flags)
{
    // A start or stop step in progress names itself even over a latched fault.
    if (claimState == 2)
        return QStringLiteral("preparing");
    if (claimState == 4)
        return QStringLiteral("stopping");
    // Claim states above 4 have no name of their own and count as a fault. Testing the latch
    // before the remaining states means claim 3 with a latched fault reads "fault", not "running".
    if (claimState > 4 || (flags & ownership::kLatched) != 0)
        return QStringLiteral("fault");
    if (claimState == 0)
        return QStringLiteral("unsupported");
    // Only 1 and 3 can get this far, so anything but 1 means running.
    return claimState == 1 ? QStringLiteral("stopped") : QStringLiteral("running");
}

QJsonObject bindingDiagnostic(const QString &recordText)
{
    // Empty or malformed text parses to a null document whose object is empty, so the kind reads
    // as 0 and the diagnostic stays an empty object.
    const QJsonObject record = QJsonDocument::fromJson(recordText.toUtf8()).object();
    const int kind = record.value(QLatin1StringView("kind")).toInt();
    if (kind == 0)
        return {};
    // The record's "sequence" goes out under "generation", while "sequence" itself is the constant
    // "0". A record whose sequence is not a JSON string also gives "0" as its generation.
    return QJsonObject{
        {QStringLiteral("branch"), QString::fromLatin1(initialOutputBindingErrorName(std::uint8_t(kind)))},
        {QStringLiteral("bindingIndex"), record.value(QLatin1StringView("bindingIndex")).toDouble()},
        {QStringLiteral("left"), record.value(QLatin1StringView("left")).toInt()},
        {QStringLiteral("right"), record.value(QLatin1StringView("right")).toInt()},
        {QStringLiteral("mixPresent"), record.value(QLatin1StringView("mixPresent")).toBool()},
        {QStringLiteral("generation"), record.value(QLatin1StringView("sequence")).toString(QStringLiteral("0"))},
        {QStringLiteral("sequence"), QStringLiteral("0")},
    };
}

} // namespace

QJsonObject lifecycleStatus(const LifecycleInputs &inputs)
{
    const std::uint8_t flags = ownership::flagsOf(inputs.word);
    QJsonArray reasons;
    // Flags of 0x05 have bits 0 and 2 set and give "user_panic" and "stopped". The position in the
    // name table is the bit number, so the names must not be reordered.
    for (std::size_t bit = 0; bit < kReasonNames.size(); ++bit) {
        if ((flags >> bit) & 1u)
            reasons.append(QString::fromLatin1(kReasonNames[bit]));
    }
    // Short-circuiting keeps the busy test from being called before discovery is ready; an absent
    // test counts as not busy.
    const bool declarationReady = inputs.discoveryReady && !(inputs.lifecycleBusy && inputs.lifecycleBusy());
    JsonMembers status;
    status.insert(QStringLiteral("lifecycle"), lifecycleName(inputs.claimState, flags));
    status.insert(QStringLiteral("reasons"), reasons);
    // Any flag silences the output, so this is true exactly when at least one reason is listed.
    status.insert(QStringLiteral("effectiveSilent"), flags != 0);
    status.insert(QStringLiteral("userPanic"), (flags & 0x01) != 0);
    status.insert(QStringLiteral("faultLatched"), (flags & ownership::kLatched) != 0);
    status.insert(QStringLiteral("faultEpoch"), double(ownership::epochOf(inputs.word)));
    status.insert(QStringLiteral("gateToken"), decimalText(ownership::tokenOf(inputs.word)));
    status.insert(QStringLiteral("restartRequired"), ownership::isSaturated(inputs.word));
    status.insert(QStringLiteral("generation"), decimalText(inputs.generation));
    status.insert(QStringLiteral("cleanupPending"), inputs.cleanupPending);
    status.insert(QStringLiteral("pendingOperation"), inputs.pendingOperation);
    status.insert(QStringLiteral("startupDeclarationReady"), declarationReady);
    status.insert(QStringLiteral("engineInstance"), inputs.engineInstance);
    status.insert(QStringLiteral("ownerGeneration"), decimalText(inputs.ownerGeneration));
    status.insert(QStringLiteral("systemPower"),
                  QJsonObject{{QStringLiteral("notificationAvailable"), inputs.powerNotificationAvailable},
                              {QStringLiteral("suspended"), inputs.suspended},
                              {QStringLiteral("resumePending"), inputs.resumePending}});
    status.insert(QStringLiteral("deviceWork"), inputs.deviceWork);
    status.insert(QStringLiteral("initialOutputBindingDiagnostic"), bindingDiagnostic(inputs.initialBindingError));
    return status.object();
}

} // namespace zolv::engine

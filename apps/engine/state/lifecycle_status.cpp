/*
 * Turns an ownership word and related runtime inputs into the lifecycle status JSON. The word is
 * decoded into flags, an epoch and a token; the flags give the silence reasons, and the claim
 * state together with the latched flag picks the lifecycle name. A JSON text record supplies the
 * diagnostic for the initial output binding. Nothing is kept between calls.
 */
#include "apps/engine/state/lifecycle_status.h"

#include "apps/engine/state/state_json.h"
#include "core/audio/engine/bindings/preparation_record.h"
#include "core/audio/engine/ownership/ownership_word.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <array>

namespace zolv::engine {

namespace {

// The silence reasons by flag bit, bit 0 first.
constexpr std::array<const char *, 8> kReasonNames{"user_panic", "fault",      "stopped",            "preparing",
                                                   "stopping",   "owner_lost", "native_unconfirmed", "unsupported"};

// The order of the tests sets the priority: 2 and 4 win over a latch, a latch wins over 0, 1 and
// 3, and values above 4 are faults. Claim state 3 is thus "running" without a latch and "fault"
// with one.
QString lifecycleName(std::uint32_t claimState, std::uint8_t flags)
{
    // A start or stop step in progress names itself even over a latched fault.
    if (claimState == 2)
        return QStringLiteral("preparing");
    if (claimState == 4)
        return QStringLiteral("stopping");
    if (claimState > 4 || (flags & ownership::kLatched) != 0)
        return QStringLiteral("fault");
    if (claimState == 0)
        return QStringLiteral("unsupported");
    return claimState == 1 ? QStringLiteral("stopped") : QStringLiteral("running");
}

QJsonObject bindingDiagnostic(const QString &recordText)
{
    // Text that does not parse gives an empty object, whose absent "kind" reads as 0, so an
    // unreadable record and one of kind 0 both end in an empty diagnostic.
    const QJsonObject record = QJsonDocument::fromJson(recordText.toUtf8()).object();
    const int kind = record.value(QLatin1StringView("kind")).toInt();
    if (kind == 0)
        return {};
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
    // Several reasons can hold at once and are listed from the lowest bit up: flags of 0x05 give
    // "user_panic" and "stopped". The position of a name in the table is its meaning, so
    // reordering the names would mislabel the bits.
    for (std::size_t bit = 0; bit < kReasonNames.size(); ++bit) {
        if ((flags >> bit) & 1u)
            reasons.append(QString::fromLatin1(kReasonNames[bit]));
    }
    // The busy callback is optional and is called only when discovery is ready; if none is set,
    // discovery alone decides.
    const bool declarationReady = inputs.discoveryReady && !(inputs.lifecycleBusy && inputs.lifecycleBusy());
    // Decimal text keeps large counters exact for readers that parse JSON numbers as doubles,
    // which hold every integer only up to 2^53.
    return QJsonObject{
        {QStringLiteral("lifecycle"), lifecycleName(inputs.claimState, flags)},
        {QStringLiteral("reasons"), reasons},
        {QStringLiteral("effectiveSilent"), flags != 0},
        {QStringLiteral("userPanic"), (flags & 0x01) != 0},
        {QStringLiteral("faultLatched"), (flags & ownership::kLatched) != 0},
        {QStringLiteral("faultEpoch"), double(ownership::epochOf(inputs.word))},
        {QStringLiteral("gateToken"), decimalText(ownership::tokenOf(inputs.word))},
        {QStringLiteral("restartRequired"), ownership::isSaturated(inputs.word)},
        {QStringLiteral("generation"), decimalText(inputs.generation)},
        {QStringLiteral("cleanupPending"), inputs.cleanupPending},
        {QStringLiteral("pendingOperation"), inputs.pendingOperation},
        {QStringLiteral("startupDeclarationReady"), declarationReady},
        {QStringLiteral("engineInstance"), inputs.engineInstance},
        {QStringLiteral("ownerGeneration"), decimalText(inputs.ownerGeneration)},
        {QStringLiteral("systemPower"),
         QJsonObject{{QStringLiteral("notificationAvailable"), inputs.powerNotificationAvailable},
                     {QStringLiteral("suspended"), inputs.suspended},
                     {QStringLiteral("resumePending"), inputs.resumePending}}},
        {QStringLiteral("deviceWork"), inputs.deviceWork},
        {QStringLiteral("initialOutputBindingDiagnostic"), bindingDiagnostic(inputs.initialBindingError)},
    };
}

} // namespace zolv::engine

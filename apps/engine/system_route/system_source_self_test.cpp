/*
 * Runs groups of checks over JSON documents and device candidates built in memory, and joins them
 * into one bool that turns false at the first failure. The session groups share a SessionChecks,
 * which holds the patch under test and a normalised chat document. Each of their cases copies a
 * document, edits it through the ordinary session operations, and then asks whether the patch
 * accepts it, refuses it or leaves it unchanged. Error texts are dropped on the way, so finding
 * the failed check means stepping through the conditions.
 */
#include "apps/engine/system_route/system_source_self_test.h"

#include "apps/engine/external_sources/application_capture_map.h"
#include "apps/engine/external_sources/system_source_choice.h"
#include "apps/engine/system_route/output_candidates.h"
#include "apps/engine/system_route/system_route_takeover_flow.h"
#include "core/session/document/default_session_document.h"
#include "core/session/document/scene_templates.h"
#include "core/session/document/session_normalisation.h"
#include "core/session/document/session_operations.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <array>

namespace zolv::engine {

namespace {

const QString kOnboard = QStringLiteral("onboard");
const QString kDisplay = QStringLiteral("display");
const QString kUsbInterface = QStringLiteral("usb-interface");
const QString kSystemSource = QStringLiteral("source-system");
const QString kRemovedMarker = QStringLiteral("systemSourceRemoved");
// The arrays whose entries the patch must carry over unaltered; entriesKept walks them by key.
const std::array<const char *, 4> kDocumentArrays{"mixes", "sources", "channels", "sends"};

// The id is the Base64 form of the name, so "display" becomes "ZGlzcGxheQ==". It differs from
// nativeId, which keeps the plain name, so code that confuses the two fails a check.
QString fixtureId(const QString &name)
{
    return QString::fromLatin1(name.toUtf8().toBase64());
}

QJsonObject makeFixtureOutput(const QString &name, bool isDefault)
{
    return QJsonObject{{QStringLiteral("id"), fixtureId(name)},
                       {QStringLiteral("nativeId"), name},
                       {QStringLiteral("isDefault"), isDefault},
                       {QStringLiteral("supportsEngineFormat"), true}};
}

DeviceCandidate candidate(const char *id, const char *nativeId, bool isDefault)
{
    DeviceCandidate made;
    made.id = id;
    made.nativeId = nativeId;
    // Flags 1 and 3-6 set, 2 and 7 clear; flag 8 marks the default output.
    made.flags = {true, false, true, true, true, true, false, isDefault};
    return made;
}

// The session fixtures and the session operations of the checks.
class SessionChecks
{
public:
    // The patch is called later without a test for emptiness, so it must hold a function;
    // systemSourceSelfTest puts in the default when given none.
    explicit SessionChecks(SystemSourcePatch patch) : m_patch(std::move(patch)) {}

    // Fills m_chat by normalising the chat template into it. Until this has succeeded chat() is an
    // empty object, so it has to run before any check that starts from the chat document.
    bool prepare()
    {
        QString error;
        return session::normalizeSessionDocument(m_chat, session::buildSceneTemplate(QStringLiteral("chat")), error);
    }
    const QJsonObject &chat() const { return m_chat; }

    bool patches(const QJsonObject &document, QJsonObject &patched) const
    {
        QString error;
        return m_patch(document, patched, error);
    }
    // Only the patch's return value decides; whatever it wrote to the output document before
    // refusing is ignored.
    bool refuses(const QJsonObject &document) const
    {
        QJsonObject patched;
        return !patches(document, patched);
    }
    // The patch succeeds and changes nothing.
    bool keeps(const QJsonObject &document) const
    {
        QJsonObject patched;
        return patches(document, patched) && patched == document;
    }
    // Edits the document in place. Callers treat false as a failed check, so a fixture that could
    // not be built is never mistaken for a pass.
    static bool apply(QJsonObject &document, const char *operation, const QJsonObject &request)
    {
        QString error;
        return session::applySessionOperation(document, QString::fromLatin1(operation), request, error);
    }
    static bool update(QJsonObject &document, const char *operation, const QString &id, const QJsonObject &patch)
    {
        return apply(document, operation, QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("patch"), patch}});
    }
    static bool remove(QJsonObject &document, const char *operation, const QString &id)
    {
        return apply(document, operation, QJsonObject{{QStringLiteral("id"), id}});
    }

private:
    SystemSourcePatch m_patch;
    QJsonObject m_chat;
};

// Compares one way only: each entry of the old document must be found by id in the new one and be
// equal to it. Entries that exist only in the new document pass, as does a changed order, because
// the patch may add wiring.
bool entriesKept(const QJsonObject &before, const QJsonObject &after)
{
    for (const char *key : kDocumentArrays) {
        const QJsonArray entries = after.value(QLatin1String(key)).toArray();
        for (const QJsonValue &entry : before.value(QLatin1String(key)).toArray())
            if (findJsonObjectById(entries, entry.toObject().value(QStringLiteral("id")).toString()) != entry.toObject())
                return false;
    }
    return true;
}

bool spareAndAvailabilityChecks()
{
    const QJsonObject onboard = makeFixtureOutput(kOnboard, false);
    const QJsonObject display = makeFixtureOutput(kDisplay, true);
    const QJsonObject usb = makeFixtureOutput(kUsbInterface, false);
    const QString onboardId = fixtureId(kOnboard);
    const QString displayId = fixtureId(kDisplay);
    const QString usbId = fixtureId(kUsbInterface);
    const QJsonArray pair{onboard, display};
    const QJsonArray onboardDefault{makeFixtureOutput(kOnboard, true), makeFixtureOutput(kDisplay, false)};
    // This output is still in the list but reports nothing in its jack. eitherOutputGone has to
    // count it as gone, just like the USB output that is absent from the pair.
    QJsonObject unplugged = usb;
    unplugged.insert(QStringLiteral("jackKnown"), true);
    unplugged.insert(QStringLiteral("jackConnected"), false);
    // With the display as default and onboard in use, an empty last argument yields no spare,
    // while naming the display there yields it. Once onboard is the default, the display is
    // offered without being named. A list holding only the output in use, or one that lacks it,
    // yields nothing. The last three conditions test availability.
    return spareCandidateOutputs(pair, onboardId, {onboardId}, {}).isEmpty()
        && spareCandidateOutputs(pair, onboardId, {onboardId}, displayId) == QStringList{displayId}
        && spareCandidateOutputs(onboardDefault, onboardId, {onboardId}, {}) == QStringList{displayId}
        && spareCandidateOutputs(QJsonArray{makeFixtureOutput(kOnboard, true)}, onboardId, {onboardId}, {}).isEmpty()
        && spareCandidateOutputs(onboardDefault, usbId, {usbId}, {}).isEmpty()
        && !eitherOutputGone(QJsonArray{onboard, display, usb}, displayId, usbId)
        && eitherOutputGone(pair, displayId, usbId)
        && eitherOutputGone(QJsonArray{onboard, display, unplugged}, displayId, usbId);
}

bool uniqueChoiceChecks()
{
    const DeviceCandidate a = candidate("encoded-a", "native-a", false);
    const DeviceCandidate b = candidate("encoded-b", "native-b", true);
    DeviceCandidate excluded = a;
    // Index 6 is the flag numbered 7 in candidate(). Setting it rules the candidate out, so a list
    // with no other entry gives an empty choice.
    excluded.flags[6] = true;
    DeviceCandidate incomplete = a;
    // Index 0 is flag 1. Without it the candidate is passed over even when asked for by id, and
    // the choice falls to the default b.
    incomplete.flags[0] = false;
    // With no wanted id the default b wins although it stands second; a wanted id beats the
    // default.
    return chooseUniqueDeviceCandidate({a, b}, {}) == QByteArray("encoded-b")
        && chooseUniqueDeviceCandidate({b, a}, "encoded-a") == QByteArray("encoded-a")
        && chooseUniqueDeviceCandidate({excluded}, {}).isEmpty()
        && chooseUniqueDeviceCandidate({incomplete, b}, "encoded-a") == QByteArray("encoded-b");
}

// Checks 13-26 and 32.
bool sessionPatchChecks(const SessionChecks &checks)
{
    const QJsonObject &chat = checks.chat();
    QJsonObject patched;
    // The first patch must keep the existing entries, and patching its result again must change
    // nothing, so the patch can be repeated without the document drifting.
    if (!checks.patches(chat, patched) || !entriesKept(chat, patched) || !checks.keeps(patched))
        return false;

    // An application source with an empty identity counts as repairable: the patch has to turn it
    // back into the virtual built-in source instead of refusing.
    QJsonObject repairable = chat;
    if (!SessionChecks::update(repairable, "source.update", kSystemSource,
                               {{QStringLiteral("kind"), QStringLiteral("application")}, {QStringLiteral("identity"), QString()}})
        || !checks.patches(repairable, patched))
        return false;
    const QJsonObject repaired = findJsonObjectById(patched.value(QStringLiteral("sources")).toArray(), kSystemSource);
    if (repaired.value(QStringLiteral("kind")).toString() != QLatin1String("virtual")
        || repaired.value(QStringLiteral("identity")).toString() != QLatin1String("builtin:system"))
        return false;

    // A missing system channel is refused, not created anew.
    QJsonObject withoutChannel = chat;
    if (!SessionChecks::remove(withoutChannel, "channel.remove", QStringLiteral("channel-system")) || !checks.refuses(withoutChannel))
        return false;
    QJsonObject withoutSource = chat;
    if (!SessionChecks::remove(withoutSource, "source.remove", kSystemSource) || !checks.refuses(withoutSource))
        return false;

    // The removal has to survive saving and loading: the document goes through compact JSON, must
    // come back equal, and must still be refused.
    QJsonObject readBack;
    QString error;
    if (!session::parseSessionDocument(readBack, QJsonDocument(withoutSource).toJson(QJsonDocument::Compact), error)
        || readBack != withoutSource || !checks.refuses(readBack))
        return false;
    // Adding an unrelated source must not bring the system source back as a side effect, nor
    // disturb the sends or the microphone channel.
    QJsonObject withMusic = readBack;
    if (!SessionChecks::apply(withMusic, "source.add",
                              {{QStringLiteral("item"), QJsonObject{{QStringLiteral("id"), QStringLiteral("source-music-fixture")},
                                                                    {QStringLiteral("kind"), QStringLiteral("application")},
                                                                    {QStringLiteral("identity"), QStringLiteral("fixture:music")}}}})
        || !findJsonObjectById(withMusic.value(QStringLiteral("sources")).toArray(), kSystemSource).isEmpty()
        || withMusic.value(QStringLiteral("sends")) != chat.value(QStringLiteral("sends"))
        || findJsonObjectById(withMusic.value(QStringLiteral("channels")).toArray(), QStringLiteral("channel-mic"))
            != findJsonObjectById(chat.value(QStringLiteral("channels")).toArray(), QStringLiteral("channel-mic")))
        return false;

    // Without the marker the same gap no longer counts as a removal: normalising makes the
    // document acceptable to the patch again. The marker is what separates a source the user took
    // out from one that is merely absent.
    QJsonObject unmarked = withoutSource;
    unmarked.remove(kRemovedMarker);
    QJsonObject normalised;
    if (!session::normalizeSessionDocument(normalised, unmarked, error) || !checks.patches(normalised, patched))
        return false;
    // Adding the source back explicitly has to clear the marker as well, and the patch must then
    // accept the document.
    QJsonObject readded = withoutSource;
    if (!SessionChecks::apply(readded, "source.add",
                              {{QStringLiteral("item"), findJsonObjectById(chat.value(QStringLiteral("sources")).toArray(), kSystemSource)}})
        || readded.contains(kRemovedMarker) || !checks.patches(readded, patched))
        return false;

    const QJsonObject defaults = session::defaultSessionDocument();
    // Sends that were switched off must stay off: the patch succeeds without a change, and both
    // destinations are reported as false.
    QJsonObject silenced = defaults;
    if (!checks.patches(defaults, patched)
        || !SessionChecks::update(silenced, "send.update", QStringLiteral("send-system-monitor"), {{QStringLiteral("enabled"), false}})
        || !SessionChecks::update(silenced, "send.update", QStringLiteral("send-system-live"), {{QStringLiteral("enabled"), false}})
        || !checks.keeps(silenced)
        || SystemRouteTakeoverFlow::systemSourceSends(silenced)
            != QJsonObject{{QStringLiteral("monitor"), false}, {QStringLiteral("live"), false}})
        return false;

    // This has the same empty application identity as the repairable case, but the microphone flag
    // turns the repair into a refusal.
    QJsonObject microphone = chat;
    if (!SessionChecks::update(microphone, "source.update", kSystemSource,
                               {{QStringLiteral("kind"), QStringLiteral("application")},
                                {QStringLiteral("identity"), QString()},
                                {QStringLiteral("microphone"), true}})
        || !checks.refuses(microphone))
        return false;
    // An added channel that also lists the system source must lead to a refusal; the patch does
    // not pick between channels.
    QJsonObject duplicated = defaults;
    if (!SessionChecks::apply(duplicated, "channel.add",
                              {{QStringLiteral("item"), QJsonObject{{QStringLiteral("id"), QStringLiteral("duplicate-system")},
                                                                    {QStringLiteral("sourceIds"), QJsonArray{kSystemSource}}}}})
        || !checks.refuses(duplicated))
        return false;
    // A source bound to a device is refused and not rewritten, unlike the application source with
    // an empty identity.
    QJsonObject device = chat;
    if (!SessionChecks::update(device, "source.update", kSystemSource,
                               {{QStringLiteral("kind"), QStringLiteral("device")}, {QStringLiteral("identity"), QStringLiteral("device:test")}})
        || !checks.refuses(device))
        return false;
    // Removed sends are treated differently from a removed channel: the patch accepts the document
    // and must not add them back.
    QJsonObject sendsRemoved = defaults;
    if (!SessionChecks::remove(sendsRemoved, "send.remove", QStringLiteral("send-system-monitor"))
        || !SessionChecks::remove(sendsRemoved, "send.remove", QStringLiteral("send-system-live"))
        || !checks.keeps(sendsRemoved))
        return false;
    return true;
}

bool captureActivityChecks()
{
    const auto status = [](bool selected, const char *mode, const char *state) {
        return QJsonObject{{QStringLiteral("selected"), selected},
                           {QStringLiteral("mode"), QLatin1String(mode)},
                           {QStringLiteral("captureState"), QLatin1String(state)}};
    };
    // Being live takes both a selection and a running state. An unselected capture fails even
    // while capturing, and a selected one fails when stopped, but "starting" already counts.
    return !isLiveSelectedCapture(status(false, "process", "capturing"))
        && !isLiveSelectedCapture(status(true, "process", "stopped"))
        && isLiveSelectedCapture(status(true, "system", "capturing"))
        && isLiveSelectedCapture(status(true, "process", "starting"))
        && isLiveSelectedCapture(status(true, "process", "capturing"));
}

// Losing the live mix is no reason to refuse. The patch has to succeed and leave the mix out of
// its result.
bool liveMixRemovalCheck(const SessionChecks &checks)
{
    QJsonObject withoutLive = checks.chat();
    QJsonObject patched;
    return SessionChecks::remove(withoutLive, "mix.remove", QStringLiteral("mix-live")) && checks.patches(withoutLive, patched)
        && findJsonObjectById(patched.value(QStringLiteral("mixes")).toArray(), QStringLiteral("mix-live")).isEmpty();
}

} // namespace

bool systemSourceSelfTest(const SystemSourcePatch &patch)
{
    SessionChecks checks(patch ? patch : SystemSourcePatch(&patchSystemSourceSession));
    // prepare() has to stand before the two groups that read the chat document; the other groups
    // need no preparation.
    return spareAndAvailabilityChecks() && uniqueChoiceChecks() && checks.prepare() && sessionPatchChecks(checks)
        && captureActivityChecks() && liveMixRemovalCheck(checks);
}

} // namespace zolv::engine

/*
 * Feeds damaged documents and damaged JSON text to the normaliser, the checker and the parser, and
 * tests their contract instead of single results. Each round takes one of four fixtures in turn,
 * alters it with a seeded generator and looks at the outcome. Accepted output must validate and,
 * for documents, normalise to itself; a refusal must give a message and leave the caller's output
 * alone. Draws from the generator happen in a fixed order, so adding or moving one changes the
 * inputs that follow it.
 */
#include "document_fixture.h"

#include "core/session/document/default_session_document.h"
#include "core/session/effects/effect_record.h"
#include "core/session/document/eq_ownership.h"
#include "core/session/document/session_normalisation.h"
#include "core/session/document/session_validation.h"
#include "core/session/settings/voice_changer_schema.h"

#include <QRandomGenerator>
#include <QTest>

#include <limits>

namespace test_session_fuzz {

using namespace zolv::session;
using fixture::with;

namespace {

// Fixed seed: every run mutates the same documents, so a failure can be replayed.
constexpr quint32 kSeed = 0x5e55104u;
constexpr int kDocumentMutations = 3000;
// The fixture is chosen by round % 4 and the kind of damage by round % 3, so all twelve pairs come
// up, 125 times each in 1500 rounds.
constexpr int kTextMutations = 1500;

QList<QJsonObject> fixtures()
{
    const QJsonObject base = defaultSessionDocument();
    // The first channel gets five effects, among them one equalizer with an ownership mark and one
    // without, so that mutations also land inside effect records.
    QJsonObject chain = with(base, "channels/0/effects",
                             QJsonArray{makeEffectRecord("gain-1", "gain"), makeEffectRecord("eq-1", "free.equalizer8"),
                                        makeEqOwnership(makeEffectRecord("eq-2", "oss.equalizer"), "factory", false),
                                        makeEffectRecord("comp-1", "compressor"), makeEffectRecord("vc-1", "voicechanger")});
    chain = with(chain, "mixes/1/excludedSourceIds", QJsonArray{"source-mic"});
    chain = with(chain, "mixes/0/duck/enabled", true);
    // The third document leaves the system channel without sources and gives its source the legacy
    // kind, so normalisation has repairs to make even before a mutation. The last is a panel
    // scene, which is converted and not just checked.
    return {base,
            chain,
            with(with(base, "channels/2/sourceIds", QJsonArray()), "sources/2/kind", "system"),
            fixture::panelScene()};
}

// Values a mutation writes: wrong types, bounds and their neighbours, identifiers of the
// document, and empty or very long texts.
QJsonValue randomValue(QRandomGenerator &random)
{
    static const QJsonValue values[] = {
        QJsonValue(), true, false, 0, 1, -1, 4, 5, 0.5, -0.05, 12, 12.5, 18, 18.5, -120, -120.5, 1e300,
        std::numeric_limits<double>::lowest(), "", " ", "5", "pid:1", "source-mic", "source-system", "channel-mic",
        "channel-music", "mix-live", "mix-monitor", "voice-live", "system", "virtual", "application", "device",
        QString(97, u'x'), QJsonArray(), QJsonArray{"source-mic"}, QJsonArray{1, 2}, QJsonObject(),
        QJsonObject{{"enabled", true}},
    };
    // bounded(n) yields 0 to n - 1, so the index stays inside the table.
    return values[random.bounded(int(std::size(values)))];
}

// A random path to an existing value (or, with a new last key, beside one).
QStringList randomPath(const QJsonValue &root, QRandomGenerator &random)
{
    QStringList path;
    QJsonValue value = root;
    // Goes one key or index deeper per pass, for example channels, 0, gainDb. It ends at a scalar,
    // at an empty container, or by chance after a step, which lets a mutation hit a whole object
    // or array. Only an empty root gives an empty path.
    while (true) {
        if (value.isObject() && !value.toObject().isEmpty()) {
            const QStringList keys = value.toObject().keys();
            const QString key = keys.at(random.bounded(int(keys.size())));
            path.append(key);
            value = value.toObject().value(key);
        } else if (value.isArray() && !value.toArray().isEmpty()) {
            const int index = random.bounded(int(value.toArray().size()));
            path.append(QString::number(index));
            value = value.toArray().at(index);
        } else {
            return path;
        }
        if (random.bounded(4) == 0)
            return path;
    }
}

// A value of the same JSON type close to the old one, so that many mutated documents stay valid.
QJsonValue nearbyValue(const QJsonValue &old, QRandomGenerator &random)
{
    static const char *const texts[] = {"系统声音", "应用声音", "renamed", "custom:system", "builtin:system", ""};
    switch (old.type()) {
    case QJsonValue::Bool:
        return !old.toBool();
    case QJsonValue::Double:
        // The factor lies from 0.5 up to but not including 1.5, so -6 becomes something between -3
        // and -9. Zero stays zero.
        return old.toDouble() * (0.5 + random.generateDouble());
    case QJsonValue::String:
        return QString::fromUtf8(texts[random.bounded(int(std::size(texts)))]);
    case QJsonValue::Array:
        return QJsonArray();
    // Objects and nulls have no close neighbour here and take any value of the table, which may
    // change their type.
    default:
        return randomValue(random);
    }
}

QJsonObject mutate(QJsonObject document, QRandomGenerator &random)
{
    // One or two edits; the second picks its path in the document the first one left.
    const int edits = 1 + random.bounded(2);
    for (int edit = 0; edit < edits; ++edit) {
        QStringList path = randomPath(document, random);
        if (path.isEmpty())
            continue;
        // Half of the draws, 3 to 5, fall to the default case and nudge a value. Removing, adding
        // and replacing get one sixth each.
        switch (random.bounded(6)) {
        case 0: // remove
            document = fixture::setPath(document, path, QJsonValue(QJsonValue::Undefined)).toObject();
            break;
        case 1: // add a member beside it
            // The last step of the path is swapped for a new member name or for "-", the append
            // mark of array paths, without a look at which kind of container holds it.
            path.last() = random.bounded(2) ? QStringLiteral("extra") : QStringLiteral("-");
            document = fixture::setPath(document, path, randomValue(random)).toObject();
            break;
        case 2: // replace
            document = fixture::setPath(document, path, randomValue(random)).toObject();
            break;
        default: // nudge
            document = fixture::setPath(document, path, nearbyValue(fixture::valueAt(document, path.join(u'/')), random))
                           .toObject();
            break;
        }
    }
    return document;
}

} // namespace

class TestSessionFuzz : public QObject
{
    Q_OBJECT

private slots:
    void mutatedDocuments();
    void mutatedText();
};

void TestSessionFuzz::mutatedDocuments()
{
    QRandomGenerator random(kSeed);
    const QList<QJsonObject> documents = fixtures();
    // Preset in the output of each round. A refusal that wrote anything, even an empty object,
    // would no longer compare equal.
    const QJsonObject sentinel{{"caller", "value"}};
    int accepted = 0;
    for (int round = 0; round < kDocumentMutations; ++round) {
        const QJsonObject input = mutate(documents.at(round % documents.size()), random);
        QJsonObject output = sentinel;
        QString error;
        if (normalizeSessionDocument(output, input, error)) {
            ++accepted;
            // isNull is stricter than isEmpty: success has to leave a null string, not just an
            // empty one.
            QVERIFY(error.isNull());
            GraphSpec graph;
            QString check;
            QVERIFY2(validateSessionDocument(output, graph, check), qPrintable(check));
            QJsonObject again;
            // Normalising accepted output again must succeed and change nothing; otherwise a
            // document would alter each time it is loaded and saved.
            QVERIFY(normalizeSessionDocument(again, output, check));
            QCOMPARE(again, output);
        } else {
            QVERIFY(!error.isEmpty());
            QCOMPARE(output, sentinel);
        }

        GraphSpec description;
        // An arbitrary mark. After a refusal it must still be there and the mixes still empty,
        // which shows the description was not partly filled.
        description.monitorMixId = 7;
        QString checkError;
        if (!checkSessionDocument(input, description, checkError)) {
            QVERIFY(!checkError.isEmpty());
            QCOMPARE(description.monitorMixId, std::uint64_t(7));
            QVERIFY(description.mixes.empty());
        }
    }
    // The mutations must leave enough documents valid to exercise the success path.
    QVERIFY(accepted > kDocumentMutations / 20);
}

void TestSessionFuzz::mutatedText()
{
    // A seed of its own, so this test does not depend on how many numbers the other one draws.
    QRandomGenerator random(kSeed + 1);
    const QList<QJsonObject> documents = fixtures();
    for (int round = 0; round < kTextMutations; ++round) {
        QByteArray text = fixture::compact(documents.at(round % documents.size()));
        switch (round % 3) {
        case 0:
            // Cuts to a length from 0 to size - 1, so at least one byte is lost.
            text.truncate(random.bounded(int(text.size())));
            break;
        case 1:
            // A position can be drawn twice and a byte can be replaced by itself, so the text may
            // stay valid. Both outcomes are therefore allowed below.
            for (int flip = 0; flip < 4; ++flip)
                text[random.bounded(int(text.size()))] = char(random.bounded(256));
            break;
        default:
            text.insert(random.bounded(int(text.size())), "\",{[");
            break;
        }
        const QJsonObject sentinel{{"caller", "value"}};
        QJsonObject output = sentinel;
        QString error;
        if (parseSessionDocument(output, text, error)) {
            GraphSpec graph;
            QVERIFY(validateSessionDocument(output, graph, error));
        } else {
            QVERIFY(!error.isEmpty());
            QCOMPARE(output, sentinel);
        }
    }
}

} // namespace test_session_fuzz

QTEST_GUILESS_MAIN(test_session_fuzz::TestSessionFuzz)
#include "test_session_fuzz.moc"

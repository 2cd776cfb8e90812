// The route journal on real files in a temporary directory: the bounded read, the validation of
// schema, nonce and every ownership rule, the byte-exact round trip, the atomic write that keeps
// the previous journal when it fails, the directory preparation, and the long-path form.

#include "platform/route_guardian/journal/route_journal.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/resource.h>

namespace test_route_journal {

namespace {

using namespace zolv::platform::route_guardian;

// The UUID text is exactly 36 characters long; the reader rows cut it to 35 and extend it to 37 to
// show that both neighbouring lengths are refused.
const QString kNonce = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");

// Wraps facts in a schema 1 envelope. The pid inside "engine" serves as a marker:
// readerBoundsAndRefusals looks for "41" to tell whether the reader handed the parsed object out.
// Write tests pass empty facts here, because writeRouteJournal takes the real ones as a separate
// argument.
QJsonObject journalWith(const QJsonObject &facts)
{
    return QJsonObject{{QStringLiteral("schema"), 1}, {QStringLiteral("nonce"), kNonce},
                       {QStringLiteral("engine"), QJsonObject{{QStringLiteral("pid"), QStringLiteral("41")}}},
                       {QStringLiteral("facts"), facts}};
}

// Builds entries whose role number equals their array position, which rule 5 demands. The count
// may be at most 3, since each entry takes its previous default from a three-element table. None
// of those names is "ingress", so the entries stay valid even when owned is true.
QJsonArray roles(int count, bool owned = false)
{
    QJsonArray array;
    const char *before[] = {"monitor", "live", "headset"};
    for (int i = 0; i < count; ++i)
        array.append(QJsonObject{{QStringLiteral("role"), i}, {QStringLiteral("before"), QLatin1String(before[i])},
                                 {QStringLiteral("owned"), owned}});
    return array;
}

// A defaults lease of two roles as an older writer leaves it: no optional key.
QJsonObject minimalFacts()
{
    return QJsonObject{{QStringLiteral("ingress"), QStringLiteral("ingress")}, {QStringLiteral("manageDefaults"), true},
                       {QStringLiteral("monitor"), QString()}, {QStringLiteral("originalMute"), false},
                       {QStringLiteral("muteOwned"), false}, {QStringLiteral("roles"), roles(2, true)}};
}

// Turns the minimal record into a valid physical-spare record. The changes belong together: a
// spare needs three roles and a monitor that is neither empty nor the ingress, while
// manageDefaults stays true from the base. The roles are not owned here, so disconnectedMute can
// be added later without breaking rule 8.
QJsonObject spareFacts()
{
    QJsonObject facts = minimalFacts();
    facts.insert(QStringLiteral("physicalSpare"), true);
    facts.insert(QStringLiteral("monitor"), QStringLiteral("speakers"));
    facts.insert(QStringLiteral("roles"), roles(3));
    return facts;
}

// Both arrays carry one entry per role of the record they are inserted into; an inactive restore
// still needs that many entries, but as empty strings.
QJsonObject restore(bool active, const QJsonArray &targets, const QJsonArray &expected, const QString &pending = QString())
{
    return QJsonObject{{QStringLiteral("active"), active}, {QStringLiteral("targets"), targets},
                       {QStringLiteral("expected"), expected}, {QStringLiteral("pendingDefault"), pending}};
}

// QVERIFY and QCOMPARE return from the function they stand in, so a failure here marks the test as
// failed but ends only this helper. The QFile destructor closes the file, so its bytes are on disk
// for the caller to read.
void writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(bytes), bytes.size());
}

// A file that cannot be opened gives an empty array, the same result as an empty file.
QByteArray readBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A journal object padded with spaces to exactly `size` bytes.
QByteArray paddedJournal(qsizetype size)
{
    // JSON allows whitespace after the closing brace, so the padding changes the length and
    // nothing else. The requested size must be at least the compact length, or there is nothing to
    // pad and the result is longer than asked.
    QByteArray bytes = QJsonDocument(journalWith(minimalFacts())).toJson(QJsonDocument::Compact);
    return bytes + QByteArray(size - bytes.size(), ' ');
}

} // namespace

// Qt Test runs each private slot as a test, except that a slot ending in _data fills the table for
// its namesake, which then runs once per row. Tests that touch files create their own
// QTemporaryDir, so no row sees another row's journal.
class TestRouteJournal : public QObject
{
    Q_OBJECT

private slots:
    // The journalFilled column separates two stages of refusal. A failure to read or to parse
    // leaves the caller's journal object empty; a refusal of schema, nonce or facts comes after
    // the object has been filled, so its other keys are readable although the call returns false.
    void readerBoundsAndRefusals_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("journalFilled");
        const QString bounded = QStringLiteral("Cannot read bounded route rollback journal");
        const QString invalid = QStringLiteral("Invalid route rollback journal");
        const QString refused = QStringLiteral("Invalid route rollback ownership facts");
        // The limit is inclusive: 65,536 bytes are read, and the same valid journal with one more
        // space is refused by its size alone, before any parsing error could arise.
        QTest::newRow("65,536 bytes") << paddedJournal(65536) << QString() << true;
        QTest::newRow("65,537 bytes") << paddedJournal(65537) << bounded << false;
        QTest::newRow("empty file") << QByteArray() << bounded << false;
        QTest::newRow("not JSON") << QByteArray("{\"schema\":1,") << invalid << false;
        // This is well-formed JSON, but the top level must be an object, so it gets the same
        // message as broken JSON.
        QTest::newRow("an array") << QByteArray("[1]") << invalid << false;
        QJsonObject journal = journalWith(minimalFacts());
        journal.insert(QStringLiteral("schema"), 2);
        QTest::newRow("schema 2") << QJsonDocument(journal).toJson() << refused << true;
        // Starting from a fresh journal puts the schema back to 1, so the nonce is the one thing
        // wrong in the next three rows. Each insert replaces the previous nonce under the same
        // key.
        journal = journalWith(minimalFacts());
        journal.insert(QStringLiteral("nonce"), kNonce.left(35));
        QTest::newRow("nonce of 35") << QJsonDocument(journal).toJson() << refused << true;
        journal.insert(QStringLiteral("nonce"), kNonce + QLatin1Char('0'));
        QTest::newRow("nonce of 37") << QJsonDocument(journal).toJson() << refused << true;
        journal.insert(QStringLiteral("nonce"), 12345);
        QTest::newRow("nonce a number") << QJsonDocument(journal).toJson() << refused << true;
        journal = journalWith(minimalFacts());
        journal.insert(QStringLiteral("facts"), QStringLiteral("none"));
        QTest::newRow("facts not an object") << QJsonDocument(journal).toJson() << refused << true;
    }

    void readerBoundsAndRefusals()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, error);
        QFETCH(bool, journalFilled);
        QTemporaryDir directory;
        writeBytes(routeJournalPath(directory.path()), bytes);
        QJsonObject journal;
        RouteOwnershipFacts facts;
        // Sentinels in both outputs show what the reader leaves alone: the facts on a refusal, the
        // error text on success. An empty expected error stands for a read that must succeed.
        facts.ingress = "kept";
        QString text = QStringLiteral("untouched");
        const bool read = readRouteJournal(directory.path(), journal, facts, text);
        QCOMPARE(read, error.isEmpty());
        QCOMPARE(text, error.isEmpty() ? QStringLiteral("untouched") : error);
        // Looking up a missing key gives an undefined value that converts to an empty object or
        // string, so this chain also works on a journal that was never filled.
        QCOMPARE(journal.value(QStringLiteral("engine")).toObject().value(QStringLiteral("pid")).toString(),
                 journalFilled ? QStringLiteral("41") : QString());
        // A refused journal leaves the caller's record alone.
        QCOMPARE(facts.ingress, read ? QByteArray("ingress") : QByteArray("kept"));
    }

    // An absent file gives the same message as an empty or oversized one, so a caller cannot tell
    // these cases apart by the text.
    void missingJournalIsRefused()
    {
        QTemporaryDir directory;
        QJsonObject journal;
        RouteOwnershipFacts facts;
        QString error;
        QVERIFY(!readRouteJournal(directory.path(), journal, facts, error));
        QCOMPARE(error, QStringLiteral("Cannot read bounded route rollback journal"));
    }

    // One row per ownership rule, each a valid record with one thing changed.
    void ownershipRules_data()
    {
        // The number that starts many row names groups the rows by rule. The two unchanged records
        // come first and must pass, which shows that the refusals below come from what the row
        // changed.
        QTest::addColumn<QJsonObject>("facts");
        QTest::addColumn<bool>("valid");
        // Takes the record by value, so base and spare stay unchanged for later rows. Nested calls
        // apply from the inside out.
        const auto with = [](QJsonObject facts, const char *key, const QJsonValue &value) {
            facts.insert(QLatin1String(key), value);
            return facts;
        };
        const auto without = [](QJsonObject facts, const char *key) {
            facts.remove(QLatin1String(key));
            return facts;
        };
        const QJsonObject base = minimalFacts();
        const QJsonObject spare = spareFacts();
        QTest::newRow("optional keys absent") << base << true;
        QTest::newRow("physical spare, three roles") << spare << true;
        QTest::newRow("1 ingress empty") << with(base, "ingress", QString()) << false;
        QTest::newRow("1 ingress not a string") << with(base, "ingress", 7) << false;
        QTest::newRow("originalMute missing") << without(base, "originalMute") << false;
        QTest::newRow("muteOwned not a boolean") << with(base, "muteOwned", 1) << false;
        // Wrong types are not treated alike. A non-boolean manageDefaults reads as false and a
        // non-string monitor as empty, and the record stays valid, whereas muteOwned, muteOutput
        // and disconnectedMute must be real booleans when present.
        QTest::newRow("manageDefaults not a boolean counts false") << with(base, "manageDefaults", QStringLiteral("yes")) << true;
        QTest::newRow("monitor not a string counts empty") << with(base, "monitor", 3) << true;
        // manageDefaults is removed first so that its conflict with muteOutput, tested under rule
        // 2, cannot be the cause of this refusal.
        QTest::newRow("muteOutput not a boolean") << with(without(base, "manageDefaults"), "muteOutput", 1) << false;
        QTest::newRow("roles not an array") << with(base, "roles", QJsonObject()) << false;
        QTest::newRow("three roles without a spare") << with(base, "roles", roles(3, true)) << false;
        QTest::newRow("2 manageDefaults with muteOutput") << with(base, "muteOutput", true) << false;
        QTest::newRow("3 spare with two roles") << with(base, "physicalSpare", true) << false;
        QTest::newRow("3 spare without monitor") << with(spare, "monitor", QString()) << false;
        QTest::newRow("3 spare monitor is ingress") << with(spare, "monitor", QStringLiteral("ingress")) << false;
        QTest::newRow("3 spare without manageDefaults") << with(spare, "manageDefaults", false) << false;
        QTest::newRow("3 spare with muteOutput") << with(with(spare, "manageDefaults", false), "muteOutput", true) << false;
        // Rule 4 ties an owned mute to the original state. With muteOutput or a physical spare,
        // originalMute must be false; with neither, it must be true. So muteOutput with
        // originalMute false passes and with true fails, and dropping muteOutput swaps the two
        // results.
        const QJsonObject muteLease = with(with(base, "manageDefaults", false), "roles", roles(2));
        const QJsonObject muteOwned = with(with(muteLease, "muteOutput", true), "muteOwned", true);
        QTest::newRow("4 mute lease owns unmuted") << muteOwned << true;
        QTest::newRow("4 mute lease owns muted") << with(muteOwned, "originalMute", true) << false;
        QTest::newRow("4 spare owns muted") << with(with(spare, "muteOwned", true), "originalMute", true) << false;
        QTest::newRow("4 lease without mute output owns muted") << with(with(muteLease, "muteOwned", true), "originalMute", true) << true;
        QTest::newRow("4 lease without mute output owns unmuted") << with(muteLease, "muteOwned", true) << false;
        // Replacing entry 0 gives the role numbers 1, 1 instead of 0, 1. Position and role number
        // must agree, so the reader does not sort or search the array.
        QJsonArray shifted = roles(2);
        shifted[0] = QJsonObject{{QStringLiteral("role"), 1}, {QStringLiteral("before"), QStringLiteral("monitor")},
                                 {QStringLiteral("owned"), false}};
        QTest::newRow("5 role 1 first") << with(base, "roles", shifted) << false;
        // Entry 0 stays a valid owned role while entry 1 is rewritten for three rows. An owned
        // role needs a previous default to go back to, so it may be neither empty nor the ingress;
        // a role that is not owned may have an empty one.
        QJsonArray ownIngress = roles(2, true);
        ownIngress[1] = QJsonObject{{QStringLiteral("role"), 1}, {QStringLiteral("before"), QStringLiteral("ingress")},
                                    {QStringLiteral("owned"), true}};
        QTest::newRow("5 owned before is ingress") << with(base, "roles", ownIngress) << false;
        ownIngress[1] = QJsonObject{{QStringLiteral("role"), 1}, {QStringLiteral("before"), QString()}, {QStringLiteral("owned"), true}};
        QTest::newRow("5 owned before empty") << with(base, "roles", ownIngress) << false;
        ownIngress[1] = QJsonObject{{QStringLiteral("role"), 1}, {QStringLiteral("before"), QString()}, {QStringLiteral("owned"), false}};
        QTest::newRow("5 not owned before empty") << with(base, "roles", ownIngress) << true;
        const QJsonArray two{QStringLiteral("monitor"), QStringLiteral("live")};
        // Two empty strings, not an empty array: this is the shape of a restore with nothing in it
        // for a record of two roles.
        const QJsonArray none{QString(), QString()};
        QTest::newRow("6 active restore") << with(base, "restore", restore(true, two, two, QStringLiteral("live"))) << true;
        // The targets have the right length and are filled in, but an inactive restore may not
        // name any.
        QTest::newRow("6 inactive restore with a target") << with(base, "restore", restore(false, two, none)) << false;
        // The ingress itself is an acceptable expected value, as the round-trip record further
        // down shows; it is the empty second entry that makes this one invalid.
        QTest::newRow("6 active restore with an empty expected")
            << with(base, "restore", restore(true, two, QJsonArray{QStringLiteral("ingress"), QString()})) << false;
        QTest::newRow("6 targets of three for two roles")
            << with(base, "restore", restore(true, QJsonArray{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}, two)) << false;
        QTest::newRow("6 restore not an object") << with(base, "restore", 1) << false;
        // A pending default must be one of the restore's targets. The active row above passes with
        // "live", which is in the list, while "unrelated" is not.
        QTest::newRow("7 pending not a target") << with(base, "restore", restore(true, two, two, QStringLiteral("unrelated"))) << false;
        QTest::newRow("7 pending without restore") << with(base, "restore", restore(false, none, none, QStringLiteral("live"))) << false;
        // A disconnected mute is valid on a physical spare that owns its mute, owns no role and
        // has no restore under way. The rows below break one of these conditions at a time.
        const QJsonObject disconnected = with(with(spare, "muteOwned", true), "disconnectedMute", true);
        QTest::newRow("8 disconnected spare") << disconnected << true;
        QTest::newRow("8 disconnected not a boolean") << with(spare, "disconnectedMute", 1) << false;
        QTest::newRow("8 disconnected without mute") << with(disconnected, "muteOwned", false) << false;
        QTest::newRow("8 disconnected with an owned role") << with(disconnected, "roles", roles(3, true)) << false;
        const QJsonArray three{QStringLiteral("monitor"), QStringLiteral("live"), QStringLiteral("headset")};
        // The arrays have three entries to match the spare's three roles, so their length is not
        // the reason for the refusal.
        QTest::newRow("8 disconnected during a restore") << with(disconnected, "restore", restore(true, three, three)) << false;
        // The starting record is the mute lease that passes under rule 4, with originalMute
        // already false, so what it lacks for a disconnected mute is the spare.
        QTest::newRow("8 disconnected without a spare")
            << with(with(muteOwned, "disconnectedMute", true), "originalMute", false) << false;
    }

    // Besides the verdict, each accepted row checks that writing is stable: parse, write, parse
    // and write again must give the same JSON. The comparison uses the two written forms and not
    // the row's input, because the input may lack optional keys or hold a value that was read
    // leniently, such as manageDefaults "yes".
    void ownershipRules()
    {
        QFETCH(QJsonObject, facts);
        QFETCH(bool, valid);
        RouteOwnershipFacts parsed;
        QCOMPARE(parseRouteOwnershipFacts(facts, parsed), valid);
        if (valid) {
            // What the reader takes, the writer writes back in full and the reader takes again.
            RouteOwnershipFacts again;
            QVERIFY(parseRouteOwnershipFacts(routeOwnershipFactsJson(parsed), again));
            QCOMPARE(routeOwnershipFactsJson(again), routeOwnershipFactsJson(parsed));
        }
    }

    // Fills nearly every part of the record at once and still satisfies the ownership rules, since
    // the reader would refuse it otherwise. The second file is written from what was read out of
    // the first, so equal bytes cover the envelope as well as the facts.
    void validRecordSurvivesByteForByte()
    {
        RouteOwnershipFacts facts;
        // The three escaped bytes are a dash in UTF-8, so the ingress must survive the way through
        // JSON text as bytes outside ASCII.
        facts.ingress = "spare \xe2\x80\x94 USB";
        facts.monitor = "speakers";
        facts.manageDefaults = true;
        facts.physicalSpare = true;
        facts.muteOwned = true;
        facts.before = {"speakers", "speakers", "headset"};
        facts.owned = {true, false, true};
        facts.restoreActive = true;
        // Roles 0 and 2 are owned, so they are still expected on the ingress and go back to their
        // previous defaults. Role 1 is not owned: its target and expected value are both "user"
        // and differ from its "speakers" in before. The pending "headset" is the target of role 2,
        // as rule 7 requires.
        facts.targets = {"speakers", "user", "headset"};
        facts.expected = {facts.ingress, "user", facts.ingress};
        facts.pendingDefault = "headset";
        QTemporaryDir first;
        QTemporaryDir second;
        // A successful write must clear text left over from an earlier failure.
        QString error = QStringLiteral("stale");
        QVERIFY(writeRouteJournal(first.path(), journalWith({}), facts, &error));
        QVERIFY(error.isNull() || error.isEmpty());
        QJsonObject journal;
        RouteOwnershipFacts read;
        QVERIFY2(readRouteJournal(first.path(), journal, read, error), qPrintable(error));
        QVERIFY(read == facts);
        QCOMPARE(journal.value(QStringLiteral("nonce")).toString(), kNonce);
        QVERIFY(writeRouteJournal(second.path(), journal, read));
        QCOMPARE(readBytes(routeJournalPath(second.path())), readBytes(routeJournalPath(first.path())));
        QVERIFY(!readBytes(routeJournalPath(first.path())).endsWith('\n'));
    }

    // The writer does not create its directory; that is the job of prepareRouteJournalDirectory,
    // which has to run first. The listing includes hidden entries so that a leftover temporary
    // file would show up too.
    void writeIntoMissingDirectoryLeavesNothing()
    {
        QTemporaryDir directory;
        const QString missing = directory.filePath(QStringLiteral("absent"));
        QString error;
        QVERIFY(!writeRouteJournal(missing, journalWith({}), RouteOwnershipFacts{}, &error));
        QVERIFY2(error.startsWith(QLatin1String("journal.open: ")), qPrintable(error));
        QVERIFY(!QFileInfo::exists(missing));
        QCOMPARE(QDir(directory.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
    }

    // A write that cannot finish (here: the file size limit) keeps the previous journal as it was.
    void failedWriteKeepsPreviousJournal()
    {
        QTemporaryDir directory;
        RouteOwnershipFacts facts;
        facts.ingress = "ingress";
        QVERIFY(writeRouteJournal(directory.path(), journalWith({}), facts));
        const QByteArray previous = readBytes(routeJournalPath(directory.path()));
        // An ingress of 4096 bytes makes the new journal far larger than the 512-byte limit set
        // below, so the write cannot complete.
        facts.ingress = QByteArray(4096, 'x');
        rlimit limit{};
        QVERIFY(getrlimit(RLIMIT_FSIZE, &limit) == 0);
        // Only the soft limit is lowered. Keeping the hard limit lets an unprivileged process
        // raise the soft one again afterwards.
        const rlimit small{rlim_t(512), limit.rlim_max};
        // By default SIGXFSZ ends the process when a write passes the limit. Ignoring it, before
        // the limit takes effect, turns that into an ordinary write error that the journal code
        // can report.
        const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        QVERIFY(setrlimit(RLIMIT_FSIZE, &small) == 0);
        QString error;
        const bool written = writeRouteJournal(directory.path(), journalWith({}), facts, &error);
        // The limit applies to the whole process, including a test log written to a file, and a
        // failed QVERIFY returns at once. So the limit and the handler are put back before any
        // result is checked.
        setrlimit(RLIMIT_FSIZE, &limit);
        std::signal(SIGXFSZ, oldHandler);
        QVERIFY(!written);
        // The limit may be noticed while writing, flushing or committing, so any of the three step
        // names is accepted as the prefix.
        QVERIFY2(error.startsWith(QLatin1String("journal.write: ")) || error.startsWith(QLatin1String("journal.flush: "))
                     || error.startsWith(QLatin1String("journal.commit: ")),
                 qPrintable(error));
        QCOMPARE(readBytes(routeJournalPath(directory.path())), previous);
        // The journal must be the sole file left, hidden ones included, so a failed write also has
        // to remove its temporary file.
        QCOMPARE(QDir(directory.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QLatin1String(kRouteJournalFileName)});
    }

    // The layout is a key that preparedDirectories turns into real files and links; the expected
    // error is empty where preparation must succeed. "existing" has no branch there and uses the
    // plain directory created at the start.
    void preparedDirectories_data()
    {
        QTest::addColumn<QString>("layout");
        QTest::addColumn<QString>("error");
        QTest::newRow("missing, with parents") << QStringLiteral("nested") << QString();
        QTest::newRow("existing") << QStringLiteral("existing") << QString();
        QTest::newRow("empty") << QStringLiteral("empty") << QStringLiteral("Route journal directory must be absolute");
        QTest::newRow("relative") << QStringLiteral("relative") << QStringLiteral("Route journal directory must be absolute");
        QTest::newRow("below a file") << QStringLiteral("below-file") << QStringLiteral("Cannot create route journal directory");
        QTest::newRow("a file") << QStringLiteral("file") << QStringLiteral("Route journal directory is not an ordinary directory");
        QTest::newRow("a link to a directory") << QStringLiteral("link") << QStringLiteral("Route journal directory is not an ordinary directory");
        QTest::newRow("journal is a link") << QStringLiteral("journal-link") << QStringLiteral("Route journal/lock may not be a link");
        // The link's target does not exist, so a check that follows links would report no file
        // here. The link itself has to be detected.
        QTest::newRow("lock is a dangling link") << QStringLiteral("lock-link") << QStringLiteral("Route journal/lock may not be a link");
    }

    void preparedDirectories()
    {
        QFETCH(QString, layout);
        QFETCH(QString, error);
        QTemporaryDir scratch;
        const QString real = scratch.filePath(QStringLiteral("real"));
        // This directory is the default subject and also the target of the "link" layout. The two
        // journal and lock layouts put their link inside it, so the directory is ordinary and its
        // content is what causes the refusal.
        QVERIFY(QDir().mkpath(real));
        QString directory = real;
        if (layout == QLatin1String("nested")) {
            directory = scratch.filePath(QStringLiteral("a/b/c"));
        } else if (layout == QLatin1String("empty")) {
            directory.clear();
        } else if (layout == QLatin1String("relative")) {
            directory = QStringLiteral("journal/relative");
        } else if (layout == QLatin1String("below-file") || layout == QLatin1String("file")) {
            // One plain file serves two rows with different errors: given directly, it exists but
            // is not a directory; used as the parent in "plain/sub", it prevents the directory
            // from being created.
            writeBytes(scratch.filePath(QStringLiteral("plain")), "x");
            directory = scratch.filePath(layout == QLatin1String("file") ? QStringLiteral("plain") : QStringLiteral("plain/sub"));
        } else if (layout == QLatin1String("link")) {
            directory = scratch.filePath(QStringLiteral("link"));
            QVERIFY(QFile::link(real, directory));
        } else if (layout == QLatin1String("journal-link")) {
            writeBytes(scratch.filePath(QStringLiteral("elsewhere")), "{}");
            QVERIFY(QFile::link(scratch.filePath(QStringLiteral("elsewhere")), routeJournalPath(real)));
        } else if (layout == QLatin1String("lock-link")) {
            QVERIFY(QFile::link(scratch.filePath(QStringLiteral("nowhere")), routeLockPath(real)));
        }
        QString canonical;
        QString text;
        const bool prepared = prepareRouteJournalDirectory(directory, canonical, text);
        // Comparing the text first means that an unexpected refusal shows its message in the test
        // output, not just a false result.
        QCOMPARE(text, error);
        QCOMPARE(prepared, error.isEmpty());
        if (prepared) {
            QVERIFY(QFileInfo(directory).isDir());
            // The temporary directory may itself lie below a symbolic link, so the result is
            // compared with the resolved path and not with the string passed in.
            QCOMPARE(canonical, QFileInfo(directory).canonicalFilePath());
        }
    }

    void journalFilesInTheDirectory()
    {
        // The first path has no trailing slash and the second one has; both must end up with
        // exactly one separator before the file name. The directory need not exist, as the
        // functions only build a path.
        QCOMPARE(routeJournalPath(QStringLiteral("/data/windows-system-route-v1")),
                 QStringLiteral("/data/windows-system-route-v1/system-route-lease.json"));
        QCOMPARE(routeLockPath(QStringLiteral("/data/windows-system-route-v1/")),
                 QStringLiteral("/data/windows-system-route-v1/system-route-lease.lock"));
    }

    void longPathForms_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("form");
        QTest::newRow("drive") << QStringLiteral("C:\\Users\\a\\j.json") << QStringLiteral("\\\\?\\C:\\Users\\a\\j.json");
        QTest::newRow("share") << QStringLiteral("\\\\server\\share\\j.json") << QStringLiteral("\\\\?\\UNC\\server\\share\\j.json");
        QTest::newRow("already long") << QStringLiteral("\\\\?\\C:\\j.json") << QStringLiteral("\\\\?\\C:\\j.json");
        QTest::newRow("long share") << QStringLiteral("\\\\?\\UNC\\s\\j.json") << QStringLiteral("\\\\?\\UNC\\s\\j.json");
    }

    void longPathForms()
    {
        QFETCH(QString, path);
        QFETCH(QString, form);
        QCOMPARE(longPathForm(path), form);
    }
};

} // namespace test_route_journal

// The guiless main creates a QCoreApplication, so the tests run without a display. Because the
// Q_OBJECT class is defined in this source file, its generated moc code has to be included below
// it.
QTEST_GUILESS_MAIN(test_route_journal::TestRouteJournal)
#include "test_route_journal.moc"

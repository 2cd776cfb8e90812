// The resource store without a network: which trusted entries and roots the service accepts, the
// dispatcher's argument checks, local imports, removal, and the check of installed files at start.

#include "resource_test_support.h"

#include "apps/engine/streaming/resources/resource_commands.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

Q_DECLARE_METATYPE(QList<TrustedResource>)

namespace test_resource_store {

using namespace resource_test;

namespace {

const QByteArray kSomeDigest = QByteArray(64, 'a');

TrustedResource valid(const QString &id = QStringLiteral("model-a"))
{
    return entry(id, kSomeDigest, 1000, {QStringLiteral("https://mirror.example/model-a")});
}

template <typename Change>
TrustedResource validWith(Change change)
{
    TrustedResource resource = valid();
    change(resource);
    return resource;
}

QStringList listedIds(const QJsonObject &status)
{
    QStringList ids;
    for (const QJsonValue &value : status.value(QStringLiteral("resources")).toArray())
        ids.append(value.toObject().value(QStringLiteral("id")).toString());
    return ids;
}

QJsonObject reply(bool ok, const QString &error)
{
    return QJsonObject{{QStringLiteral("ok"), ok}, {QStringLiteral("error"), error}};
}

// Holds the process-wide pool's only thread, so that the work the service queues there waits until
// the test has done what it wants meanwhile.
class PoolHold
{
public:
    PoolHold()
        : m_threads(QThreadPool::globalInstance()->maxThreadCount())
    {
        QThreadPool::globalInstance()->setMaxThreadCount(1);
        m_blocker = QtConcurrent::run(QThreadPool::globalInstance(), [this] { m_release.acquire(); });
    }
    ~PoolHold() { release(); }
    void release()
    {
        if (m_released)
            return;
        m_released = true;
        m_release.release();
        m_blocker.waitForFinished();
        QThreadPool::globalInstance()->setMaxThreadCount(m_threads);
    }

private:
    int m_threads;
    bool m_released = false;
    QSemaphore m_release;
    QFuture<void> m_blocker;
};

} // namespace

class TestResourceStore : public QObject
{
    Q_OBJECT

    QTemporaryDir m_folder;
    int m_serial = 0;

    QString freshRoot() { return m_folder.filePath(QStringLiteral("store-%1/resources-v1").arg(++m_serial)); }

    // A file of `size` bytes in the work folder and its trusted entry (digest by sha256sum).
    TrustedResource fileAndEntry(const QString &id, const QString &path, qint64 size, quint32 seed)
    {
        writeFile(path, randomBytes(size, seed));
        return entry(id, sha256sumOf(path), size);
    }

private slots:
    void initTestCase() { QVERIFY(m_folder.isValid()); }

    void emptyListMakesTheRootAndScansNothing()
    {
        const QString root = freshRoot();
        ResourceService service(root, {});
        QVERIFY(QFileInfo(root).isDir());
        const QJsonObject status = service.status();
        QCOMPARE(status, (QJsonObject{{"root", root}, {"busy", false}, {"error", ""}, {"resources", QJsonArray()}}));
        QString error;
        QVERIFY(!service.install(QStringLiteral("x"), 0, &error));
        QCOMPARE(error, QStringLiteral("Unknown trusted resource"));
        QVERIFY(!service.importFile(QStringLiteral("x"), QStringLiteral("/tmp/x"), &error));
        QCOMPARE(error, QStringLiteral("Unknown trusted resource"));
        QVERIFY(!service.cancel());
    }

    void rootsThatAreNotDedicatedAreRefused_data()
    {
        QTest::addColumn<QString>("root");
        QTest::newRow("spaces") << QStringLiteral("   ");
        QTest::newRow("empty") << QString();
        QTest::newRow("file system root") << QStringLiteral("/");
        QTest::newRow("root spelled with dots") << QStringLiteral("/tmp/..");
    }

    void rootsThatAreNotDedicatedAreRefused()
    {
        QFETCH(QString, root);
        ResourceService service(root, {});
        QCOMPARE(service.status().value("error"), QJsonValue("A dedicated resource root is required"));
    }

    void aRootBelowALinkDisablesTheService()
    {
        const QString real = m_folder.filePath(QStringLiteral("real-place"));
        const QString link = m_folder.filePath(QStringLiteral("linked-place"));
        QVERIFY(QDir().mkpath(real));
        QVERIFY(QFile::link(real, link));
        const QString linkText = QStringLiteral("Symbolic links or junctions are not allowed: ") + QDir::cleanPath(link);
        const QString source = m_folder.filePath(QStringLiteral("linked-source"));
        ResourceService service(link + QStringLiteral("/store/resources-v1"), {fileAndEntry("model-a", source, 100, 1)});
        QCOMPARE(service.status().value("error").toString(), linkText);
        QCOMPARE(listedIds(service.status()), QStringList{"model-a"});
        // Never scanned: nothing runs, so nothing can be cancelled.
        QCOMPARE(service.status().value("busy"), QJsonValue(false));
        QVERIFY(!QFileInfo::exists(real + QStringLiteral("/store")));
        QString error;
        QVERIFY(!service.importFile(QStringLiteral("model-a"), source, &error));
        QCOMPARE(error, linkText);
        QVERIFY(!service.remove(QStringLiteral("model-a"), &error));
        QCOMPARE(error, linkText);
        // Install checks the id and mirror first, then refuses with the same text.
        QVERIFY(!service.install(QStringLiteral("model-a"), 0, &error));
        QCOMPARE(error, QStringLiteral("No trusted download URL at that mirror index"));
        ResourceService mirrored(link + QStringLiteral("/store/resources-v1"), {valid()});
        QVERIFY(!mirrored.install(QStringLiteral("model-a"), 0, &error));
        QCOMPARE(error, linkText);
        QVERIFY(!mirrored.cancel());
    }

    void trustedEntriesAreChecked_data()
    {
        QTest::addColumn<QList<TrustedResource>>("entries");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QStringList>("listed");
        const QString badName = QStringLiteral("Invalid resource id or version");
        const QString badSize = QStringLiteral("Resource size must be within 1 byte and 8 GiB");
        const QString badUrl = QStringLiteral("Resource URL must be HTTPS without credentials");
        const auto withId = [](const QString &id) { return validWith([&](TrustedResource &r) { r.id = id; }); };
        const auto withBytes = [](qint64 bytes) { return validWith([&](TrustedResource &r) { r.bytes = bytes; }); };
        const auto withMirror = [](const QString &url) { return validWith([&](TrustedResource &r) { r.mirrors = {url}; }); };
        const auto accepted = [](const TrustedResource &r) { return QStringList{r.id}; };

        QTest::newRow("8 GiB") << QList{withBytes(8589934592)} << "" << QStringList{"model-a"};
        QTest::newRow("0 bytes") << QList{withBytes(0)} << badSize << QStringList();
        QTest::newRow("8 GiB and a byte") << QList{withBytes(8589934593)} << badSize << QStringList();
        const QString longest = QStringLiteral("a").repeated(64);
        QTest::newRow("64-character id") << QList{withId(longest)} << "" << QStringList{longest};
        QTest::newRow("65-character id") << QList{withId(longest + "b")} << badName << QStringList();
        QTest::newRow("leading hyphen") << QList{withId("-a")} << badName << QStringList();
        QTest::newRow("leading dot") << QList{withId(".a")} << badName << QStringList();
        for (const char *device : {"con", "NUL.txt", "lpt9"})
            QTest::newRow(device) << QList{withId(device)} << badName << QStringList();
        for (const char *name : {"console", "com0"})
            QTest::newRow(name) << QList{withId(name)} << "" << QStringList{name};
        QTest::newRow("version ending in a dot")
            << QList{validWith([](TrustedResource &r) { r.version = "1.0."; })} << badName << QStringList();
        QTest::newRow("kind in capitals")
            << QList{validWith([](TrustedResource &r) { r.kind = "Model"; })} << "Invalid resource kind" << QStringList();
        const TrustedResource upper = validWith([](TrustedResource &r) { r.sha256 = QByteArray(64, 'F'); });
        QTest::newRow("upper-case digest") << QList{upper} << "" << accepted(upper);
        QTest::newRow("63-digit digest")
            << QList{validWith([](TrustedResource &r) { r.sha256 = QByteArray(63, 'a'); })} << "Invalid SHA-256" << QStringList();
        QTest::newRow("blank licence")
            << QList{validWith([](TrustedResource &r) { r.license = "  "; })} << "Resource license is required" << QStringList();
        QTest::newRow("plain http") << QList{withMirror("http://mirror.example/a")} << badUrl << QStringList();
        QTest::newRow("user info") << QList{withMirror("https://user:secret@mirror.example/a")} << badUrl << QStringList();
        QTest::newRow("no host") << QList{withMirror("https:///a")} << badUrl << QStringList();
        QTest::newRow("scheme in capitals") << QList{withMirror("HTTPS://mirror.example/a")} << "" << QStringList{"model-a"};
        QTest::newRow("no mirrors") << QList{validWith([](TrustedResource &r) { r.mirrors.clear(); })} << "" << QStringList{"model-a"};
        QTest::newRow("invalid before valid") << QList{withBytes(0), valid("model-b")} << badSize << QStringList{"model-b"};
        QTest::newRow("last failure stands") << QList{withBytes(0), withId("-a")} << badName << QStringList();
        QTest::newRow("duplicate id") << QList{valid(), valid()} << "Duplicate resource id" << QStringList{"model-a"};
        QTest::newRow("listed by id") << QList{valid("b"), valid("B"), valid("a")} << "" << QStringList{"B", "a", "b"};
    }

    void trustedEntriesAreChecked()
    {
        QFETCH(QList<TrustedResource>, entries);
        QFETCH(QString, error);
        QFETCH(QStringList, listed);
        ResourceService service(freshRoot(), entries);
        const QJsonObject status = service.status();
        QCOMPARE(status.value("error").toString(), error);
        QCOMPARE(listedIds(status), listed);
        // A disabled service never scans.
        QCOMPARE(status.value("busy").toBool(), error.isEmpty() && !listed.isEmpty());
    }

    void aDuplicateKeepsTheFirstEntry()
    {
        TrustedResource second = valid();
        second.version = QStringLiteral("2.0");
        ResourceService service(freshRoot(), {valid(), second});
        QCOMPARE(resourceStatus(service, "model-a").value("version"), QJsonValue("1.0"));
        QString error;
        QVERIFY(!service.remove(QStringLiteral("model-a"), &error));
        QCOMPARE(error, QStringLiteral("Duplicate resource id"));
    }

    void theDispatcherChecksArguments_data()
    {
        QTest::addColumn<QString>("op");
        QTest::addColumn<QJsonObject>("args");
        QTest::addColumn<QJsonObject>("expected");
        const QJsonObject badId = reply(false, "资源标识无效");
        const QJsonObject badMirror = reply(false, "资源镜像序号无效");
        const QJsonObject noMirror = reply(false, "No trusted download URL at that mirror index");
        const QJsonObject unknown = reply(false, "Unknown trusted resource");
        for (const char *op : {"resourceInstall", "resourceRetry", "resourceImport", "resourceRemove"}) {
            const QString name = QString::fromLatin1(op);
            QTest::newRow(qPrintable(name + ": numeric id")) << name << QJsonObject{{"id", 1}} << badId;
            QTest::newRow(qPrintable(name + ": empty id")) << name << QJsonObject{{"id", ""}} << badId;
            QTest::newRow(qPrintable(name + ": 129 characters")) << name << QJsonObject{{"id", QString(129, 'a')}} << badId;
        }
        for (const char *op : {"resourceInstall", "resourceRetry"}) {
            const QString name = QString::fromLatin1(op);
            QTest::newRow(qPrintable(name + ": 128 characters")) << name << QJsonObject{{"id", QString(128, 'a')}} << unknown;
            QTest::newRow(qPrintable(name + ": other key")) << name << QJsonObject{{"id", "m1"}, {"path", "/x"}}
                                                            << reply(false, "资源下载参数无效");
            for (const QJsonValue &mirror : {QJsonValue(1.5), QJsonValue(-1), QJsonValue(256), QJsonValue("0")})
                QTest::newRow(qPrintable(name + ": mirror " + QJsonDocument(QJsonArray{mirror}).toJson(QJsonDocument::Compact)))
                    << name << QJsonObject{{"id", "m1"}, {"mirror", mirror}} << badMirror;
            QTest::newRow(qPrintable(name + ": mirror 255")) << name << QJsonObject{{"id", "m1"}, {"mirror", 255}} << noMirror;
            QTest::newRow(qPrintable(name + ": mirror 1")) << name << QJsonObject{{"id", "m1"}, {"mirror", 1.0}} << noMirror;
        }
        const QJsonObject badImport = reply(false, "资源导入参数无效");
        QTest::newRow("import without path") << "resourceImport" << QJsonObject{{"id", "m1"}} << badImport;
        QTest::newRow("import with a number") << "resourceImport" << QJsonObject{{"id", "m1"}, {"path", 3}} << badImport;
        QTest::newRow("import with a mirror") << "resourceImport" << QJsonObject{{"id", "m1"}, {"path", "/x"}, {"mirror", 0}} << badImport;
        QTest::newRow("import of a long path") << "resourceImport" << QJsonObject{{"id", "m1"}, {"path", QString(32769, 'p')}} << badImport;
        QTest::newRow("import of an unknown id") << "resourceImport" << QJsonObject{{"id", "m2"}, {"path", QString(32768, 'p')}} << unknown;
        QTest::newRow("remove with a path") << "resourceRemove" << QJsonObject{{"id", "m1"}, {"path", "/x"}}
                                            << reply(false, "资源删除参数无效");
        QTest::newRow("cancel with arguments") << "resourceCancel" << QJsonObject{{"id", "m1"}}
                                               << reply(false, "取消资源操作不接受参数");
        QTest::newRow("cancel with nothing running") << "resourceCancel" << QJsonObject() << reply(false, "");
    }

    void theDispatcherChecksArguments()
    {
        QFETCH(QString, op);
        QFETCH(QJsonObject, args);
        QFETCH(QJsonObject, expected);
        // No file to find: the scan ends at once, before the command.
        ResourceService service(freshRoot(), {entry("m1", kSomeDigest, 10, {"https://127.0.0.1:1/m1"})});
        QVERIFY(scanEnded(service));
        const QJsonObject before = service.status();
        QCOMPARE(resourceCommand(service, op, args), expected);
        QCOMPARE(service.status(), before);
    }

    void anAbsentMirrorMeansTheFirst()
    {
        ResourceService service(freshRoot(), {entry("m1", kSomeDigest, 10, {"https://127.0.0.1:1/m1"})});
        QVERIFY(scanEnded(service));
        FinishedWatch finished(service);
        QCOMPARE(resourceCommand(service, "resourceInstall", {{"id", "m1"}}), reply(true, ""));
        QCOMPARE(resourceStatus(service, "m1").value("state"), QJsonValue("downloading"));
        // Nothing listens on the first mirror's port.
        const QList<QVariant> outcome = finished.next();
        QCOMPARE(outcome.value(1).toBool(), false);
        QVERIFY2(outcome.value(2).toString().contains("refused", Qt::CaseInsensitive), qPrintable(outcome.value(2).toString()));
        QCOMPARE(resourceStatus(service, "m1").value("state"), QJsonValue("failed"));
    }

    void importInstallsAMatchingFile()
    {
        const QString source = m_folder.filePath(QStringLiteral("import-good"));
        TrustedResource resource = fileAndEntry("model-a", source, 300000, 2);
        resource.sha256 = resource.sha256.toUpper();
        const QByteArray content = readFile(source);
        const QDateTime modified = QFileInfo(source).lastModified();
        const QString root = freshRoot();
        ResourceService service(root, {resource});
        QVERIFY(scanEnded(service));
        FinishedWatch finished(service);
        QSignalSpy changes(&service, &ResourceService::changed);
        QVERIFY(service.importFile("model-a", source));
        QCOMPARE(resourceStatus(service, "model-a").value("state"), QJsonValue("verifying"));
        QCOMPARE(service.status().value("busy"), QJsonValue(true));
        QCOMPARE(finished.next(), (QList<QVariant>{"model-a", true, ""}));
        QCOMPARE(finished.pending(), 0);
        const QString installed = root + "/model-a/1.0/resource";
        QCOMPARE(readFile(installed), content);
        QCOMPARE(readFile(source), content);
        QCOMPARE(QFileInfo(source).lastModified(), modified);
        QCOMPARE(QDir(root + "/model-a/1.0").entryList(QDir::Files), QStringList{"resource"});
        const QJsonObject status = resourceStatus(service, "model-a");
        QCOMPARE(status.value("state"), QJsonValue("installed"));
        QCOMPARE(status.value("installed"), QJsonValue(true));
        QCOMPARE(status.value("received"), QJsonValue(300000));
        QCOMPARE(service.status().value("busy"), QJsonValue(false));
        QCOMPARE(changes.size(), 2); // "verifying", then the end
    }

    void importRefusals_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("error");
        QTest::newRow("other digest") << "other digest" << "Resource SHA-256 does not match trusted manifest";
        QTest::newRow("other size") << "other size" << "Resource byte count does not match trusted manifest";
        QTest::newRow("link") << "link" << "Symbolic links or junctions are not allowed: ";
        QTest::newRow("empty path") << "empty path" << "";
        QTest::newRow("missing file") << "missing file" << "";
    }

    // A refused import changes neither its source nor the file installed before it.
    void importRefusals()
    {
        QFETCH(QString, kind);
        QFETCH(QString, error);
        const QString good = m_folder.filePath(QStringLiteral("import-base-") + QString::number(++m_serial));
        const TrustedResource resource = fileAndEntry("model-a", good, 5000, 3);
        const QString root = freshRoot();
        ResourceService service(root, {resource});
        QVERIFY(scanEnded(service));
        FinishedWatch finished(service);
        QVERIFY(service.importFile("model-a", good));
        QCOMPARE(finished.nextError(), QString());
        const QByteArray installed = readFile(root + "/model-a/1.0/resource");

        QString source = m_folder.filePath(QStringLiteral("import-refused-") + QString::number(m_serial));
        if (kind == "other digest")
            writeFile(source, randomBytes(5000, 4));
        else if (kind == "other size")
            writeFile(source, randomBytes(5001, 3));
        else if (kind == "link")
            QVERIFY(QFile::link(good, source));
        else if (kind == "empty path")
            source.clear();
        const QByteArray sourceBytes = readFile(source);
        QCOMPARE(resourceCommand(service, "resourceImport", {{"id", "model-a"}, {"path", source}}), reply(true, ""));
        const QString message = finished.nextError();
        if (kind == "link")
            error += source;
        if (error.isEmpty())
            QVERIFY2(!message.isEmpty() && message != "<none>", qPrintable(message));
        else
            QCOMPARE(message, error);
        const QJsonObject status = resourceStatus(service, "model-a");
        QCOMPARE(status.value("state"), QJsonValue("failed"));
        QCOMPARE(status.value("error").toString(), message);
        QCOMPARE(status.value("installed"), QJsonValue(true));
        QCOMPARE(readFile(root + "/model-a/1.0/resource"), installed);
        QCOMPARE(readFile(source), sourceBytes);
        QCOMPARE(QDir(root + "/model-a/1.0").entryList(QDir::Files), QStringList{"resource"});
    }

    // A complete download file goes to verification without a request (the mirror has no server);
    // a cancel during verification pauses and keeps it for the next attempt.
    void aCompleteDownloadFileIsVerifiedAndACancelKeepsIt()
    {
        const QString root = freshRoot();
        const QString reference = m_folder.filePath(QStringLiteral("complete-download"));
        TrustedResource resource = fileAndEntry("model-a", reference, 3000, 8);
        resource.mirrors = {QStringLiteral("https://127.0.0.1:1/model-a")};
        ResourceService service(root, {resource});
        QVERIFY(scanEnded(service));
        const QString download = root + "/model-a/1.0/resource.partial";
        QVERIFY(QDir().mkpath(root + "/model-a/1.0"));
        QVERIFY(QFile::copy(reference, download));
        FinishedWatch finished(service);
        {
            PoolHold hold;
            QVERIFY(service.install("model-a", 0));
            QCOMPARE(resourceStatus(service, "model-a").value("state"), QJsonValue("verifying"));
            QString error;
            QVERIFY(!service.install("model-a", 0, &error));
            QCOMPARE(error, QStringLiteral("Another resource operation is running"));
            QVERIFY(!service.remove("model-a", &error));
            QCOMPARE(error, QStringLiteral("A resource operation is running"));
            QVERIFY(service.cancel());
        }
        QCOMPARE(finished.next(), (QList<QVariant>{"model-a", false, "Cancelled"}));
        QCOMPARE(resourceStatus(service, "model-a").value("state"), QJsonValue("paused"));
        QCOMPARE(readFile(download), readFile(reference));
        QVERIFY(!QFileInfo::exists(root + "/model-a/1.0/resource"));

        QVERIFY(service.install("model-a", 0));
        QCOMPARE(finished.nextError(), QString());
        QCOMPARE(readFile(root + "/model-a/1.0/resource"), readFile(reference));
        QVERIFY(!QFileInfo::exists(download));
    }

    void removeDeletesBothFilesWithoutFinished()
    {
        const QString source = m_folder.filePath(QStringLiteral("remove-source"));
        const QString root = freshRoot();
        ResourceService service(root, {fileAndEntry("model-a", source, 2000, 5), valid("never")});
        QVERIFY(scanEnded(service));
        FinishedWatch finished(service);
        QVERIFY(service.importFile("model-a", source));
        QCOMPARE(finished.nextError(), QString());
        const QString directory = root + "/model-a/1.0/";
        QVERIFY(writeFile(directory + "resource.partial", "kept from an earlier download"));
        QSignalSpy changes(&service, &ResourceService::changed);
        QCOMPARE(resourceCommand(service, "resourceRemove", {{"id", "model-a"}}), reply(true, ""));
        QVERIFY(!QFileInfo::exists(directory + "resource"));
        QVERIFY(!QFileInfo::exists(directory + "resource.partial"));
        const QJsonObject status = resourceStatus(service, "model-a");
        QCOMPARE(status.value("state"), QJsonValue("missing"));
        QCOMPARE(status.value("installed"), QJsonValue(false));
        QCOMPARE(status.value("received"), QJsonValue(0));
        // One never downloaded goes to "missing" as well.
        QVERIFY(service.remove("never"));
        QCOMPARE(changes.size(), 2);
        QCOMPARE(finished.pending(), 0);
        QVERIFY(QFileInfo::exists(source));
    }

    // Installed files are checked at start: intact, altered, of another size, only a download file.
    void theStartUpScanChecksInstalledFiles()
    {
        const QString root = freshRoot();
        const auto place = [&](const QString &id, const QString &file, const QByteArray &bytes) {
            QDir().mkpath(root + "/" + id + "/1.0");
            writeFile(root + "/" + id + "/1.0/" + file, bytes);
            return root + "/" + id + "/1.0/" + file;
        };
        const QString reference = m_folder.filePath(QStringLiteral("scan-reference"));
        const TrustedResource intact = fileAndEntry("intact", reference, 4096, 6);
        TrustedResource altered = intact, resized = intact, partial = intact;
        altered.id = "altered";
        resized.id = "resized";
        partial.id = "partial";
        partial.mirrors = {"https://127.0.0.1:1/partial"};
        place("intact", "resource", readFile(reference));
        QByteArray changed = readFile(reference);
        changed[100] = char(changed[100] ^ 1);
        const QString alteredPath = place("altered", "resource", changed);
        const QString resizedPath = place("resized", "resource", readFile(reference) + "x");
        place("partial", "resource.partial", readFile(reference).left(1000));

        ResourceService service(root, {intact, altered, resized, partial});
        QSignalSpy changes(&service, &ResourceService::changed);
        FinishedWatch finished(service);
        QCOMPARE(service.status().value("busy"), QJsonValue(true));
        QString error;
        QVERIFY(!service.install("partial", 0, &error));
        QCOMPARE(error, QStringLiteral("Another resource operation is running"));
        QVERIFY(!service.importFile("intact", reference, &error));
        QCOMPARE(error, QStringLiteral("Another resource operation is running"));
        QVERIFY(!service.remove("intact", &error));
        QCOMPARE(error, QStringLiteral("A resource operation is running"));

        QVERIFY(changes.wait(30000));
        QCOMPARE(service.status().value("busy"), QJsonValue(false));
        QCOMPARE(finished.pending(), 0);
        const auto stateOf = [&](const QString &id) {
            const QJsonObject status = resourceStatus(service, id);
            return QStringList{status.value("state").toString(), status.value("error").toString(),
                               QString::number(status.value("received").toInteger()),
                               status.value("installed").toBool() ? "installed" : "not installed"};
        };
        QCOMPARE(stateOf("intact"), (QStringList{"installed", "", "4096", "installed"}));
        QCOMPARE(stateOf("altered"), (QStringList{"failed", "Resource SHA-256 does not match trusted manifest", "0", "not installed"}));
        QCOMPARE(stateOf("resized"), (QStringList{"failed", "Resource byte count does not match trusted manifest", "0", "not installed"}));
        QCOMPARE(stateOf("partial"), (QStringList{"missing", "", "0", "not installed"}));
        QCOMPARE(readFile(alteredPath), changed);
        QCOMPARE(readFile(resizedPath).size(), 4097);
    }

    // A cancel during the scan proves nothing about the files it did not check: they stay "missing"
    // (checked again at the next start), never "failed".
    void aCancelledScanLeavesUncheckedFilesMissing()
    {
        const QString root = freshRoot();
        const QString reference = m_folder.filePath(QStringLiteral("scan-cancel-reference"));
        const TrustedResource intact = fileAndEntry("intact", reference, 4096, 7);
        QDir().mkpath(root + "/intact/1.0");
        QVERIFY(QFile::copy(reference, root + "/intact/1.0/resource"));

        // The scan waits in the pool's queue until the cancel is set.
        PoolHold hold;
        auto service = std::make_unique<ResourceService>(root, QList<TrustedResource>{intact});
        QSignalSpy changes(service.get(), &ResourceService::changed);
        QCOMPARE(resourceCommand(*service, "resourceCancel", {}), reply(true, ""));
        hold.release();
        QVERIFY(changes.wait(30000));
        const QJsonObject status = resourceStatus(*service, "intact");
        QCOMPARE(status.value("state"), QJsonValue("missing"));
        QCOMPARE(status.value("error"), QJsonValue("Cancelled"));
        QCOMPARE(status.value("installed"), QJsonValue(false));
        QCOMPARE(service->status().value("busy"), QJsonValue(false));

        // The next start finds it intact.
        service = std::make_unique<ResourceService>(root, QList<TrustedResource>{intact});
        QTRY_COMPARE(resourceStatus(*service, "intact").value("state"), QJsonValue("installed"));
    }
};

} // namespace test_resource_store

QTEST_GUILESS_MAIN(test_resource_store::TestResourceStore)
#include "test_resource_store.moc"

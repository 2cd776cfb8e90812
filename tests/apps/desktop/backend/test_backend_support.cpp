// The support, notice and about pages of the Backend over a product folder of the test: the licence
// document in pages, the notices, the file the desktop is asked to open, the support link of the
// product file, the support page placed in the cache, and the uninstaller entry.

#include "apps/desktop/backend/backend.h"
#include "apps/desktop/backend/system/desktop_storage.h"
#include "backend_link.h"

#include <QDesktopServices>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

namespace test_backend_support {

using zolv::desktop::Backend;

namespace {

// These texts are compared letter for letter with what the Backend reports, so a change of wording
// there has to be made here too.
const QString kUnavailablePage = QStringLiteral("The requested third-party license page is unavailable.");
const QString kInvalidDocument =
    QStringLiteral("The complete third-party license document is missing or invalid. Please use the complete installer.");
const QString kUnreadableDocument =
    QStringLiteral("Unable to read the complete third-party license document. Please use the complete installer.");
const QString kMissingNotices =
    QStringLiteral("Third-party license information is missing or incomplete. Please use the complete installer.");

// Catches what the Backend asks the desktop to open.
class OpenedUrls : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> urls;
    OpenedUrls()
    {
        // Qt calls the receiver by the method name given as text, so open must stay a slot under
        // exactly that name. Only file URLs are caught; other schemes would still reach the
        // desktop.
        QDesktopServices::setUrlHandler(QStringLiteral("file"), this, "open");
    }
    // Gives file URLs back to the default handling, since the handler is set for the whole process
    // and would outlast this object's test.
    ~OpenedUrls() override { QDesktopServices::unsetUrlHandler(QStringLiteral("file")); }
public slots:
    void open(const QUrl &url) { urls.append(url); }
};

// A product folder: files written by the test, links made by it.
struct Product
{
    // Removed with its contents when the Product goes out of scope, so each test row starts with
    // an empty folder.
    QTemporaryDir folder;
    QString path(const QString &relative) const { return folder.filePath(relative); }
    // Creates the parent folders as needed and replaces a file that is already there;
    // licencePagesAreReadAfresh relies on the replacing. False means that the file could not be
    // opened or took fewer bytes than given.
    bool write(const QString &relative, const QByteArray &bytes) const
    {
        QDir().mkpath(QFileInfo(path(relative)).path());
        QFile file(path(relative));
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
    }
    // The target is used as given, while the link's own place is relative to the product folder.
    // Unlike write, this makes no parent folder, so that must exist beforehand.
    bool link(const QString &target, const QString &relative) const
    {
        return QFile::link(target, path(relative));
    }
};

QByteArray repeated(char c, qsizetype count)
{
    return QByteArray(count, c);
}

// U+1F600 in UTF-8: one code point, two UTF-16 code units.
const QByteArray kPair = QByteArray("\xF0\x9F\x98\x80");

} // namespace

class TestBackendSupport : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_home;
    QTemporaryDir m_storage;

private slots:
    void initTestCase()
    {
        QVERIFY(prepareBackendHome(m_home));
        // Set before any test makes a Backend, since openAuthorSupport later looks up the cache
        // folder and swaps a file in it for a folder.
        zolv::desktop::installDesktopStorageRoot(m_storage.path());
    }

    // Page lengths in UTF-16 units, as a page count of the document cut at 65536 units without
    // splitting a pair, after the summary when there is a sound one.
    void licencePages_data()
    {
        QTest::addColumn<QByteArray>("document");
        QTest::addColumn<QByteArray>("summary");
        QTest::addColumn<QList<int>>("lengths");
        QTest::addColumn<bool>("summaryShown");
        // A document that fills its page exactly must not bring an empty second page with it.
        QTest::newRow("65536 units") << repeated('a', 65536) << QByteArray() << QList<int>{65536} << false;
        QTest::newRow("65537 units") << repeated('a', 65537) << QByteArray() << QList<int>{65536, 1} << false;
        QTest::newRow("one unit") << QByteArray("a") << QByteArray() << QList<int>{1} << false;
        // The pair would take units 65536 and 65537, across the cut. It moves over whole, so the
        // first page ends at 65535 and the second holds the pair and "b", 3 units.
        QTest::newRow("pair across the cut") << repeated('a', 65535) + kPair + "b" << QByteArray() << QList<int>{65535, 3} << false;
        // Here the pair takes units 65535 and 65536 and just fits, which leaves "b" alone on the
        // second page.
        QTest::newRow("pair before the cut") << repeated('a', 65534) + kPair + "b" << QByteArray() << QList<int>{65536, 1} << false;
        // A carried unit counts in the next page's 65536.
        QTest::newRow("carry then full page") << repeated('a', 65535) + kPair + repeated('b', 65535)
                                              << QByteArray() << QList<int>{65535, 65536, 1} << false;
        QTest::newRow("three pages") << repeated('a', 3 * 65536) << QByteArray() << QList<int>{65536, 65536, 65536} << false;
        // The summary has a page to itself, 8 units here, and takes no room from the document,
        // whose 70000 units are cut into 65536 and 4464.
        QTest::newRow("summary first") << repeated('a', 70000) << QByteArray("Summary\n") << QList<int>{8, 65536, 70000 - 65536} << true;
        // A summary of nothing but white space adds no page, so the document starts at page 0.
        QTest::newRow("blank summary ignored") << QByteArray("doc") << QByteArray(" \n\t ") << QList<int>{3} << false;
        // The limit counts bytes and includes 16384; in the next row one byte more makes the
        // summary disappear without an error.
        QTest::newRow("summary of 16384 bytes") << QByteArray("doc") << repeated('s', 16384) << QList<int>{16384, 3} << true;
        QTest::newRow("summary of 16385 bytes ignored") << QByteArray("doc") << repeated('s', 16385) << QList<int>{3} << false;
        // C3 opens a two-byte character, but 28 cannot continue one. A bad summary is left out,
        // whereas a document that is not UTF-8 is refused.
        QTest::newRow("summary not UTF-8 ignored") << QByteArray("doc") << QByteArray("\xC3\x28") << QList<int>{3} << false;
    }

    void licencePages()
    {
        QFETCH(QByteArray, document);
        QFETCH(QByteArray, summary);
        QFETCH(QList<int>, lengths);
        QFETCH(bool, summaryShown);
        Product product;
        QVERIFY(product.write(QStringLiteral("docs/third-party-licenses.txt"), document));
        // Rows with an empty summary write no file at all, so they cover a missing summary and not
        // an empty one.
        if (!summary.isEmpty())
            QVERIFY(product.write(QStringLiteral("docs/third-party-summary.txt"), summary));
        Backend backend;
        backend.setProductDirectory(product.folder.path());
        const QString documentText = QString::fromUtf8(document);
        // Counts the UTF-16 units of the document seen so far. The summary page leaves it alone,
        // as its text is not part of the document.
        qsizetype offset = 0;
        for (int page = 0; page < lengths.size(); ++page) {
            const QVariantMap result = backend.thirdPartyLicensePage(page);
            QVERIFY2(result.value(QStringLiteral("ok")).toBool(), qPrintable(result.value(QStringLiteral("error")).toString()));
            QCOMPARE(result.value(QStringLiteral("page")).toInt(), page);
            QCOMPARE(result.value(QStringLiteral("pages")).toInt(), lengths.size());
            QCOMPARE(result.value(QStringLiteral("error")).toString(), QString());
            const QString text = result.value(QStringLiteral("text")).toString();
            QCOMPARE(text.size(), lengths.at(page));
            if (page == 0 && summaryShown) {
                QCOMPARE(text, QString::fromUtf8(summary));
                continue;
            }
            // The pages put back together are the document, unit for unit.
            QCOMPARE(text, documentText.mid(offset, text.size()));
            offset += text.size();
        }
        // Each page may match its own stretch and the end of the document still be missing; only
        // the total shows that.
        QCOMPARE(offset, documentText.size());
        // Pages count from 0, so the number of pages is itself the first page number out of range.
        const QVariantMap beyond = backend.thirdPartyLicensePage(int(lengths.size()));
        QCOMPARE(beyond.value(QStringLiteral("ok")).toBool(), false);
        QCOMPARE(beyond.value(QStringLiteral("error")).toString(), kUnavailablePage);
        QCOMPARE(backend.error(), kUnavailablePage);
    }

    // Every refusal has the same shape: nothing read, the message in the result and the error line.
    void licencePageRefusals_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<int>("page");
        QTest::addColumn<QString>("message");
        QTest::newRow("negative page") << "sound" << -1 << kUnavailablePage;
        // The sound document is the single word "licence", which makes one page, so page 1 is
        // already too high.
        QTest::newRow("page too high") << "sound" << 1 << kUnavailablePage;
        // No branch of the test handles "none": the product folder simply stays empty.
        QTest::newRow("no document") << "none" << 0 << kInvalidDocument;
        QTest::newRow("empty document") << "empty" << 0 << kInvalidDocument;
        QTest::newRow("document is a link") << "linked file" << 0 << kInvalidDocument;
        // The file itself is an ordinary one here; the link is one level up, so checking the file
        // alone would not notice it.
        QTest::newRow("docs is a link") << "linked docs" << 0 << kInvalidDocument;
        QTest::newRow("document is a folder") << "folder" << 0 << kInvalidDocument;
        QTest::newRow("document over 16 MiB") << "large" << 0 << kInvalidDocument;
        QTest::newRow("document not UTF-8") << "not utf-8" << 0 << kUnreadableDocument;
        QTest::newRow("document ends inside a character") << "cut character" << 0 << kUnreadableDocument;
    }

    void licencePageRefusals()
    {
        QFETCH(QString, setup);
        QFETCH(int, page);
        QFETCH(QString, message);
        Product product;
        QTemporaryDir elsewhere;
        const QString document = QStringLiteral("docs/third-party-licenses.txt");
        if (setup == QLatin1String("sound")) {
            QVERIFY(product.write(document, "licence"));
        } else if (setup == QLatin1String("empty")) {
            QVERIFY(product.write(document, QByteArray()));
        } else if (setup == QLatin1String("linked file")) {
            QVERIFY(product.write(QStringLiteral("docs/real.txt"), "licence"));
            QVERIFY(product.link(product.path(QStringLiteral("docs/real.txt")), document));
        } else if (setup == QLatin1String("linked docs")) {
            QFile file(elsewhere.filePath(QStringLiteral("third-party-licenses.txt")));
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write("licence") == 7);
            file.close();
            QVERIFY(product.link(elsewhere.path(), QStringLiteral("docs")));
        } else if (setup == QLatin1String("folder")) {
            QVERIFY(QDir().mkpath(product.path(document)));
        } else if (setup == QLatin1String("large")) {
            // 16 MiB is 16777216 bytes, so this is the smallest document over the limit.
            QVERIFY(product.write(document, repeated('a', 16777217)));
        } else if (setup == QLatin1String("cut character")) {
            // Three of the four bytes of the character: nothing in them is wrong by itself, the
            // text just stops too early.
            QVERIFY(product.write(document, "licence " + kPair.left(3)));
        } else if (setup == QLatin1String("not utf-8")) {
            // The bad bytes come after 70000 letters, beyond the first page of 65536. Page 0 is
            // refused all the same, so the whole document has to be checked before any page is
            // handed out.
            QVERIFY(product.write(document, repeated('a', 70000) + "\xFF\xFE" + "tail"));
        }
        Backend backend;
        backend.setProductDirectory(product.folder.path());
        const QVariantMap result = backend.thirdPartyLicensePage(page);
        // The whole map is compared, so a missing or additional key fails too. Page is -1 and
        // pages is 0 even when the document is sound and only the page number was wrong.
        const QVariantMap expected{{QStringLiteral("ok"), false},
                                   {QStringLiteral("text"), QString()},
                                   {QStringLiteral("page"), -1},
                                   {QStringLiteral("pages"), 0},
                                   {QStringLiteral("error"), message}};
        QCOMPARE(result, expected);
        QCOMPARE(backend.error(), message);
    }

    // The files are read afresh on every call: a document replaced between two calls is seen.
    void licencePagesAreReadAfresh()
    {
        Product product;
        QVERIFY(product.write(QStringLiteral("docs/third-party-licenses.txt"), "first"));
        // One Backend serves all three reads; with a new one each time, text kept from an earlier
        // call would go unnoticed.
        Backend backend;
        backend.setProductDirectory(product.folder.path());
        QCOMPARE(backend.thirdPartyLicensePage(0).value(QStringLiteral("text")).toString(), QStringLiteral("first"));
        QVERIFY(product.write(QStringLiteral("docs/third-party-licenses.txt"), repeated('b', 65537)));
        // Of the 65537 letters the first page takes 65536, which leaves a single "b" for page 1.
        QCOMPARE(backend.thirdPartyLicensePage(1).value(QStringLiteral("text")).toString(), QStringLiteral("b"));
        QVERIFY(QFile::remove(product.path(QStringLiteral("docs/third-party-licenses.txt"))));
        QCOMPARE(backend.thirdPartyLicensePage(0).value(QStringLiteral("error")).toString(), kInvalidDocument);
    }

    void noticesText_data()
    {
        QTest::addColumn<int>("bytes");
        QTest::addColumn<bool>("read");
        // The value -1 stands for no file, as distinct from a file of 0 bytes; both are reported
        // as missing notices.
        QTest::newRow("missing") << -1 << false;
        QTest::newRow("0 bytes") << 0 << false;
        QTest::newRow("1 byte") << 1 << true;
        // The largest size accepted, 1 MiB; the next row is one byte over it and is refused whole,
        // not cut short.
        QTest::newRow("1048576 bytes") << 1048576 << true;
        QTest::newRow("1048577 bytes") << 1048577 << false;
    }

    void noticesText()
    {
        QFETCH(int, bytes);
        QFETCH(bool, read);
        Product product;
        // UTF-8 text: a two-byte letter first when there is room for it.
        const QByteArray content = bytes >= 2 ? QByteArray("\xC3\xA9") + repeated('n', bytes - 2) : repeated('n', std::max(bytes, 0));
        if (bytes >= 0)
            QVERIFY(product.write(QStringLiteral("THIRD-PARTY-NOTICES.md"), content));
        Backend backend;
        backend.setProductDirectory(product.folder.path());
        const QString text = backend.thirdPartyNoticesText();
        QCOMPARE(text, read ? QString::fromUtf8(content) : QString());
        QCOMPARE(backend.error(), read ? QString() : kMissingNotices);
    }

    // The complete document when it is sound, else the notices; a broken document is refused rather
    // than passed over.
    void openThirdPartyNotices_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("opened");
        QTest::addColumn<QString>("error");
        QTest::newRow("complete document") << "both" << "docs/third-party-licenses.txt" << "";
        QTest::newRow("notices only") << "notices" << "THIRD-PARTY-NOTICES.md" << "";
        QTest::newRow("document is a link") << "linked" << ""
                                            << "The complete third-party license document is invalid. Please use the complete installer.";
        QTest::newRow("empty document") << "empty" << ""
                                        << "The complete third-party license document is invalid. Please use the complete installer.";
        QTest::newRow("nothing") << "none" << ""
                                 << "Third-party license information is missing from this development build. Please use the complete installer.";
    }

    void openThirdPartyNotices()
    {
        QFETCH(QString, setup);
        QFETCH(QString, opened);
        QFETCH(QString, error);
        Product product;
        // The notices are there in the "linked" and "empty" rows too, so opening nothing in those
        // rows shows that a broken document does not fall back to them.
        if (setup != QLatin1String("none"))
            QVERIFY(product.write(QStringLiteral("THIRD-PARTY-NOTICES.md"), "notices"));
        if (setup == QLatin1String("both"))
            QVERIFY(product.write(QStringLiteral("docs/third-party-licenses.txt"), "licences"));
        if (setup == QLatin1String("empty"))
            QVERIFY(product.write(QStringLiteral("docs/third-party-licenses.txt"), QByteArray()));
        if (setup == QLatin1String("linked")) {
            QVERIFY(product.write(QStringLiteral("licences.txt"), "licences"));
            // The link needs its folder first, and no earlier write has made docs in this row.
            QVERIFY(QDir().mkpath(product.path(QStringLiteral("docs"))));
            QVERIFY(product.link(product.path(QStringLiteral("licences.txt")), QStringLiteral("docs/third-party-licenses.txt")));
        }
        // Has to exist before the call below, or the file would be opened on the desktop of
        // whoever runs the test.
        OpenedUrls desktop;
        Backend backend;
        backend.setProductDirectory(product.folder.path());
        // The return value, the error line and the opened URL have to agree: success has an empty
        // error and exactly one URL, a refusal has its message and none.
        QCOMPARE(backend.openThirdPartyNotices(), error.isEmpty());
        QCOMPARE(backend.error(), error);
        if (opened.isEmpty())
            QVERIFY(desktop.urls.isEmpty());
        else
            QCOMPARE(desktop.urls, QList<QUrl>{QUrl::fromLocalFile(product.path(opened))});
    }

    void supportUrl_data()
    {
        QTest::addColumn<QByteArray>("productFile");
        QTest::addColumn<QString>("url");
        QTest::newRow("https") << QByteArray("{\"supportUrl\":\"https://support.zolv.invalid/help\"}")
                               << "https://support.zolv.invalid/help";
        QTest::newRow("http") << QByteArray("{\"supportUrl\":\"http://support.zolv.invalid/help\"}") << "";
        // The scheme is accepted in any case and comes back in small letters, as QUrl normalises
        // it.
        QTest::newRow("HTTPS in capitals") << QByteArray("{\"supportUrl\":\"HTTPS://support.zolv.invalid/\"}")
                                           << "https://support.zolv.invalid/";
        // Three slashes leave the host empty, so the address is refused although its scheme is
        // right.
        QTest::newRow("no host") << QByteArray("{\"supportUrl\":\"https:///help\"}") << "";
        QTest::newRow("user information") << QByteArray("{\"supportUrl\":\"https://someone@support.zolv.invalid/\"}") << "";
        QTest::newRow("not a string") << QByteArray("{\"supportUrl\":7}") << "";
        QTest::newRow("not JSON") << QByteArray("supportUrl=https://support.zolv.invalid/") << "";
        // White space after the closing brace is still valid JSON, so the padding changes nothing
        // but the size: 4096 bytes are read, 4097 are not.
        QTest::newRow("4096 bytes") << QByteArray("{\"supportUrl\":\"https://support.zolv.invalid/\"}").leftJustified(4096, ' ')
                                    << "https://support.zolv.invalid/";
        QTest::newRow("4097 bytes") << QByteArray("{\"supportUrl\":\"https://support.zolv.invalid/\"}").leftJustified(4097, ' ') << "";
    }

    void supportUrl()
    {
        QFETCH(QByteArray, productFile);
        QFETCH(QString, url);
        Product product;
        QVERIFY(product.write(QStringLiteral("zolv-product.json"), productFile));
        Backend backend;
        backend.setProductDirectory(product.folder.path());
        QCOMPARE(backend.supportUrl(), url);
    }

    // The page is saved whole in the cache and opened at its support codes; a cache it cannot be
    // saved in is said so.
    void openAuthorSupport()
    {
        QFile resource(QStringLiteral(":/assets/author-support.html"));
        QVERIFY(resource.open(QIODevice::ReadOnly));
        const QByteArray page = resource.readAll();
        // The page is opened at this id, so without it in the resource the fragment checked below
        // would lead nowhere.
        QVERIFY(page.contains("id=\"support-qr\""));
        const QString saved = zolv::desktop::writableStorageLocation(QStandardPaths::CacheLocation)
                              + QStringLiteral("/zolv-author-support.html");
        OpenedUrls desktop;
        Backend backend;
        QVERIFY(backend.openAuthorSupport());
        QCOMPARE(backend.error(), QString());
        QUrl expected = QUrl::fromLocalFile(saved);
        expected.setFragment(QStringLiteral("support-qr"));
        // Comparing the whole list also shows that the page was opened just once.
        QCOMPARE(desktop.urls, QList<QUrl>{expected});
        QFile file(saved);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), page);
        file.close();

        QVERIFY(QFile::remove(saved));
        // A folder now has the file's name, so the page cannot be written there, whatever rights
        // the user running the test has.
        QVERIFY(QDir().mkpath(saved));
        QVERIFY(!backend.openAuthorSupport());
        QCOMPARE(backend.error(), QStringLiteral("无法保存支持作者页面，请检查缓存目录。"));
        // Still the one URL from the first call: when saving fails, nothing is opened.
        QCOMPARE(desktop.urls.size(), 1);
        // Frees the path again, so that a later save in the same cache folder can succeed.
        QVERIFY(QDir(saved).removeRecursively());
    }

    void openUninstaller()
    {
        Backend backend;
        QSignalSpy changed(&backend, &Backend::uninstallerStatusChanged);
        QVERIFY(!backend.openUninstaller());
        // The expected message says that the tool is only for the Mac, so this test describes the
        // other platforms. The refusal goes to uninstallerStatus and is signalled once.
        QCOMPARE(backend.uninstallerStatus(), QStringLiteral("此卸载工具仅适用于 Mac。"));
        QCOMPARE(changed.size(), 1);
    }
};

} // namespace test_backend_support

// The moc file is included after this because the classes with Q_OBJECT are defined in this source
// file and not in a header.
QTEST_MAIN(test_backend_support::TestBackendSupport)
#include "test_backend_support.moc"

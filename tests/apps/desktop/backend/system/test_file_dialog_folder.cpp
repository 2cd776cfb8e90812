// The folder a file dialog opens in: the documents folder first, then the last chosen file's folder
// while it exists.

#include "apps/desktop/backend/system/desktop_storage.h"
#include "apps/desktop/backend/system/file_dialog_folder.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

namespace test_file_dialog_folder {

using zolv::desktop::fileDialogFolder;
using zolv::desktop::folderOfChosenFile;

class TestFileDialogFolder : public QObject
{
    Q_OBJECT

    QTemporaryDir m_root;

private slots:
    void initTestCase()
    {
        QVERIFY(m_root.isValid());
        // Runs before the test functions, which expect the documents folder to lie under this
        // root.
        zolv::desktop::installDesktopStorageRoot(m_root.path());
    }

    void choosesTheFolder_data()
    {
        QTest::addColumn<QString>("lastFolder");
        QTest::addColumn<bool>("lastExists");
        QTest::addColumn<bool>("expectLast");
        QTest::newRow("nothing chosen yet") << QString() << false << false;
        QTest::newRow("last folder exists") << QStringLiteral("chosen") << true << true;
        QTest::newRow("last folder gone") << QStringLiteral("removed") << false << false;
    }
    void choosesTheFolder()
    {
        QFETCH(QString, lastFolder);
        QFETCH(bool, lastExists);
        QFETCH(bool, expectLast);
        // The expected folder is named after the number of the enum value, so it moves with the
        // scheme that the storage root uses.
        const QString documents = m_root.filePath(QStringLiteral("location-%1").arg(int(QStandardPaths::DocumentsLocation)));
        // An empty name has to stay empty; joined to the root it would become a path and no longer
        // mean "nothing chosen yet".
        const QString last = lastFolder.isEmpty() ? QString() : m_root.filePath(QStringLiteral("elsewhere/") + lastFolder);
        // The row "removed" is not created, which makes it a folder that has gone.
        if (lastExists)
            QVERIFY(QDir().mkpath(last));
        const QString folder = fileDialogFolder(last);
        QCOMPARE(folder, expectLast ? QDir::cleanPath(last) : QDir::cleanPath(documents));
        // The documents folder is made when missing, so that the dialog can open in it.
        QVERIFY(QFileInfo(folder).isDir());
        // Rules out a fallback to the working directory, which would pass the isDir() check as
        // well.
        QVERIFY(folder != QDir::currentPath());
    }

    void remembersTheChosenFilesFolder()
    {
        // Neither the file nor a/b exists, so the answer has to come from the path alone.
        QCOMPARE(folderOfChosenFile(m_root.filePath(QStringLiteral("a/b/desk.zolvpreset"))), m_root.filePath(QStringLiteral("a/b")));
        QCOMPARE(folderOfChosenFile(QString()), QString());
    }
};

} // namespace test_file_dialog_folder

QTEST_GUILESS_MAIN(test_file_dialog_folder::TestFileDialogFolder)
#include "test_file_dialog_folder.moc"

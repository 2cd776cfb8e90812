// The editor requests of a worker process, on an X server, with ZolvTestEditor and an owner window
// in a program of its own: shown, closed, and gone once that program is killed.
#include "fixtures/vst3/gain_parameters.h"
#include "fixtures/worker_peer.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>
#include <QtEndian>

namespace test_worker_editor_process {

using namespace zolv::plugins;
using zolv::testing::WorkerPeer;
using zolv::testing::WorkerReply;
namespace gain = zolv::vst3fixture::gain;

namespace {

const QString kWorker = QStringLiteral(ZOLV_PLUGIN_WORKER);
const QString kOwnerProgram = QStringLiteral(ZOLV_EDITOR_OWNER_WINDOW);
const QString kEditorBundle = QStringLiteral(ZOLV_TEST_EDITOR_BUNDLE);

// The window id travels as exactly eight little-endian bytes whatever the host's byte order: id
// 0x0102 becomes 02 01 followed by six zeros.
QByteArray ownerPayload(quint64 window)
{
    QByteArray payload(8, '\0');
    qToLittleEndian(window, payload.data());
    return payload;
}

// False is also what an unparsable reply, a missing key or a non-boolean value gives, so a false
// here proves a closed editor only while the worker still answers.
bool editorOpen(WorkerPeer &peer)
{
    const WorkerReply reply = peer.request(WorkerControlKind::Info);
    return QJsonDocument::fromJson(reply.payload).object().value(QStringLiteral("editorOpen")).toBool();
}

// Starts the owner program and reads its window's id; 0 on failure.
quint64 startOwner(QProcess &owner)
{
    owner.start(kOwnerProgram, {});
    if (!owner.waitForStarted(5000))
        return 0;
    // Output can arrive in pieces, so the loop waits until a whole line is buffered. Each wait has
    // its own five seconds.
    while (!owner.canReadLine())
        if (!owner.waitForReadyRead(5000))
            return 0;
    // Text that is not a decimal number also converts to 0, which joins the failure value.
    return owner.readLine().trimmed().toULongLong();
}

} // namespace

class TestWorkerEditorProcess : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // A skip in initTestCase skips the test functions of the whole class.
        if (qEnvironmentVariableIsEmpty("DISPLAY"))
            QSKIP("needs an X server (scripts/xvfb_run.sh)");
    }

    void anEditorLastsAsLongAsItsOwnersProgram()
    {
        QProcess owner;
        const quint64 window = startOwner(owner);
        QVERIFY(window != 0);
        WorkerPeer peer(kWorker);
        QVERIFY(peer.start());
        QCOMPARE(peer.initialize(kEditorBundle, QLatin1String(gain::kEditorClassId)).status(), kReplyDone);

        // Seven bytes are one short of an id. This refusal and the next leave the worker able to
        // serve the valid open that follows.
        QCOMPARE(peer.request(WorkerControlKind::OpenEditor, ownerPayload(window).left(7)).text(),
                 QStringLiteral("插件编辑器窗口归属数据无效，已拒绝打开"));
        QCOMPARE(peer.request(WorkerControlKind::CloseEditor, "x").text(),
                 QStringLiteral("插件编辑器请求含有不允许的数据，已拒绝请求"));

        const WorkerReply opened = peer.request(WorkerControlKind::OpenEditor, ownerPayload(window));
        QVERIFY2(opened.status() == kReplyDone, qPrintable(opened.text()));
        QVERIFY(editorOpen(peer));
        QCOMPARE(peer.request(WorkerControlKind::CloseEditor).status(), kReplyDone);
        QVERIFY(!editorOpen(peer));

        // Opening again under the same window shows that a close leaves the owner usable, and
        // gives the kill below an open editor to end.
        QCOMPARE(peer.request(WorkerControlKind::OpenEditor, ownerPayload(window)).status(), kReplyDone);
        QVERIFY(editorOpen(peer));
        owner.kill();
        QVERIFY(owner.waitForFinished(5000));
        // The X server destroys the killed client's windows on its own time.
        QTRY_VERIFY_WITH_TIMEOUT(!editorOpen(peer), 5000);
        // The payload is the same well-formed eight bytes accepted twice above, so the refusal
        // comes from the window being gone, not from the data's shape.
        QCOMPARE(peer.request(WorkerControlKind::OpenEditor, ownerPayload(window)).text(),
                 QStringLiteral("插件编辑器所属窗口不可用，已拒绝打开"));
    }
};

} // namespace test_worker_editor_process

QTEST_MAIN(test_worker_editor_process::TestWorkerEditorProcess)
#include "test_worker_editor_process.moc"

// What scripted plug-ins do back to the host: edits inside the host's own edit, a ring filled from
// inside it, refusals and their rollbacks, a host edit entered again from inside the plug-in, the
// component handler's interfaces, restart requests and the information document's refreshes, the
// dirty flag, returned values, and state captures that change or overflow.
#include "worker_plugin_runs.h"
#include "fixtures/vst3/scripted_hook.h"

#include <QTest>

#include <pluginterfaces/gui/iplugview.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>
#include <pluginterfaces/vst/ivsthostapplication.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <functional>

namespace test_worker_plugin_callbacks {

using namespace zolv::testing;
using zolv::plugin::ActiveStateRecord;
using zolv::plugin::WorkerPlugin;

namespace {

// The script is installed by the module member, and the plug-in is then driven through start() and
// block(). Unlike most hosts of a plug-in, a run also gives access to the log of calls the plug-in
// received, through module.calls().
struct ScriptedRun {
    explicit ScriptedRun(const QString &script) : module(script) {}

    // Stops at the first step that fails, with the reason in error. The false argument asks for no
    // sidechain; a test that needs one has to call initialize() itself.
    bool start(int maxFrames = 256)
    {
        return plugin->initialize(kScriptedBundle, kScriptedClassId, 48000, maxFrames, false, error)
            && plugin->setActive(true, error);
    }
    // Makes a fresh input and a zeroed output of the wanted length, so nothing from an earlier
    // block can pass for a result. The null pointer stands for the sidechain.
    bool block(int frames = 256)
    {
        input = testBlock(frames);
        output.assign(input.size(), 0.0f);
        return plugin->process(input.data(), nullptr, output.data(), frames);
    }

    // Declared before the plug-in on purpose: members are destroyed in reverse order, so the
    // script is still in place while the plug-in is torn down.
    ScriptedModule module;
    std::unique_ptr<WorkerPlugin> plugin = std::make_unique<WorkerPlugin>();
    QString error;
    std::vector<float> input;
    std::vector<float> output;
};

// What the scripted plug-in's "hook" action runs, for as long as the scope lives.
class HookScope {
public:
    using Body = std::function<void(Steinberg::FUnknown *handler)>;
    // The plug-in finds the hook through an environment variable holding the address of a function
    // as hexadecimal text, which works because both live in one process. There is a single shared
    // body, so scopes must not be nested: the inner one would replace the outer one's body and
    // remove it at its end.
    explicit HookScope(Body body)
    {
        body_() = std::move(body);
        // Only a plain function has an address that can be passed on this way, not a lambda with
        // captures. That is why call() is static and fetches the body from shared storage.
        const zolv::vst3fixture::ScriptedHook hook = &HookScope::call;
        qputenv(zolv::vst3fixture::kScriptedHookVariable,
                QByteArray::number(static_cast<qulonglong>(reinterpret_cast<quintptr>(hook)), 16));
    }
    ~HookScope()
    {
        // The address is withdrawn before the body is emptied, in the reverse order of the
        // constructor, so the variable does not announce a hook without a body.
        qunsetenv(zolv::vst3fixture::kScriptedHookVariable);
        body_() = nullptr;
    }
    // A copy would withdraw the hook at its own end while the original scope is still open.
    HookScope(const HookScope &) = delete;
    HookScope &operator=(const HookScope &) = delete;

private:
    // The function-local static is created on first use and lives until the program ends, so
    // call() can reach it at any time, even with no scope open.
    static Body &body_()
    {
        static Body body;
        return body;
    }
    static void call(const char *, Steinberg::FUnknown *handler)
    {
        // Without a scope the body is empty, and calling an empty std::function would throw
        // std::bad_function_call into the plug-in.
        if (body_())
            body_()(handler);
    }
};

// The reference count of an object, left as it was.
Steinberg::uint32 referenceCount(Steinberg::FUnknown *object)
{
    // The count can only be learnt from the value release() returns. Taking a reference first
    // keeps it from reaching zero: a count of 3 goes to 4 and back, and 3 is returned.
    object->addRef();
    return object->release();
}

QByteArray iidBytes(const Steinberg::TUID iid)
{
    // The length is given explicitly, since an id may contain zero bytes. The sizeof names the
    // type because the array parameter is really a pointer, whose own size would be wrong.
    return QByteArray(reinterpret_cast<const char *>(iid), sizeof(Steinberg::TUID));
}

// What a face of the handler is checked by: a call only that face answers this way.
enum class Face { Handler, Handler2, PlugFrame, None };

} // namespace

// Each test function writes a script, starts the plug-in with it and then judges by three sources:
// the returned error, the information document and the log of the calls the plug-in got. In the
// scripts, "#1" after a call's name limits an action to the first such call, while an action
// without a number answers all of them.
class TestWorkerPluginCallbacks : public QObject {
    Q_OBJECT

private slots:
    void ownEditInsideTheHostEditTravels();
    void ringFilledInsideTheHostEditKeepsItsSlot(); // the plug-in tries 1024 edits of its own
    void refusedHostEditRollsBack_data();
    void refusedHostEditRollsBack();
    void reenteredHostEditIsRefused_data();
    void reenteredHostEditIsRefused();
    void handlerInterfaces_data();
    void handlerInterfaces();
    void restartRequests_data();
    void restartRequests();
    void dirtyFlag_data();
    void dirtyFlag();
    void staleReturnedValueIsDropped();
    void returnedWritableValueMovesTheRevision();
    void tooManyReturnedPointsFault();
    void thrownExceptionFaults();
    void requestedSidechainMustBeGiven();
    void exceptionInTeardownEndsTheProcess();
    void captures_data();
    void captures();
    void restoreWithoutController();
};

void TestWorkerPluginCallbacks::ownEditInsideTheHostEditTravels()
{
    // The plug-in answers the host's set by editing the same parameter itself, as one that rounds
    // or corrects values would.
    ScriptedRun run("at setParamNormalized edit self 0.75");
    QVERIFY2(run.start(), qPrintable(run.error));
    QVERIFY2(run.plugin->setParameter(0, 0.5, 7, run.error), qPrintable(run.error));
    // The document still reports the 0.5 the host asked for, although another value is about to
    // travel.
    QCOMPARE(parameterObject(run.plugin->info(), 0).value("requestedValue").toDouble(), 0.5);
    QVERIFY(run.block());
    // The log gives the frames of the block and then each point as parameter@offset=value. There
    // is one point: the plug-in's value 0.75 at the host edit's offset 7.
    QCOMPARE(run.module.calls("process"), QStringList({"process 256 0@7=0.75"}));
}

void TestWorkerPluginCallbacks::ringFilledInsideTheHostEditKeepsItsSlot()
{
    // The first set makes the plug-in attempt as many edits as the whole ring has slots. One slot
    // is kept for the host edit in progress, so 1023 of them can enter.
    ScriptedRun run("parameters 1024\nat setParamNormalized#1 edits 1024 0.5");
    QVERIFY2(run.start(), qPrintable(run.error));
    QVERIFY2(run.plugin->setParameter(0, 0.25, 200, run.error), qPrintable(run.error));
    // The ring is now full, so the next host edit is refused as in any other case of a full queue.
    QVERIFY(!run.plugin->setParameter(1, 0.25, 0, run.error));
    QCOMPARE(run.error, QString::fromUtf8("插件参数队列已满，未应用更改，请稍后重试"));
    QVERIFY(run.plugin->flushParameters());
    const QStringList blocks = run.module.calls("process");
    // 1024 edits at 128 for each block make 8 blocks.
    QCOMPARE(blocks.size(), 8);
    for (const QString &block : blocks)
        QVERIFY(block.startsWith("process 0 "));
    // The host's own edit went last, into the 1024th slot, its offset 200 limited to the
    // zero-frame block's 0.
    QVERIFY(blocks.last().endsWith(" 0@0=0.25"));
}

void TestWorkerPluginCallbacks::refusedHostEditRollsBack_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("expectedError");
    QTest::addColumn<int>("revisionRise");
    QTest::addColumn<QStringList>("controllerSets"); // what setParamNormalized was given, in order
    QTest::addColumn<QJsonValue>("valueAfter");       // the controller's value as the document reports it
    QTest::addColumn<bool>("otherPending");           // parameter 1 has an edit on its way
    const QString refused = QString::fromUtf8("插件拒绝参数更新，未应用更改");
    // The suffix tells the caller that the controller may no longer hold the value from before the
    // edit.
    const QString failed = refused + QStringLiteral("; controller rollback failed");
    // The value set is 0.5 from the default 0; "store self" makes the controller keep another value
    // than the one it is given, whatever it answers.
    const QString changedAndRefused = "at setParamNormalized#1 store self 0.3\nat setParamNormalized#1 result false";
    // The controller still reads 0 after the refusal, so it gets no second set, and the revision
    // stays.
    QTest::newRow("refused, the value untouched: nothing to roll back")
        << "at setParamNormalized#1 result false" << refused << 0 << QStringList{"setParamNormalized 0 0.5"}
        << QJsonValue(0.0) << false;
    // The controller answers no but has moved to 0.3, so it is given its previous value 0 in a
    // second set. As that succeeds, nothing has changed for an observer and the revision does not
    // rise.
    QTest::newRow("refused after changing the value: rolled back")
        << changedAndRefused << refused << 0 << QStringList{"setParamNormalized 0 0.5", "setParamNormalized 0 0"}
        << QJsonValue(0.0) << false;
    // The value stays at 0.3, which is a real change of the controller, so the revision rises
    // although the edit itself was refused.
    QTest::newRow("the rollback refused too") << changedAndRefused + "\nat setParamNormalized#2 result false" << failed
                                              << 1 << QStringList{"setParamNormalized 0 0.5", "setParamNormalized 0 0"}
                                              << QJsonValue(0.3) << false;
    // The answer to the rollback is not enough: the value is read back and compared without a
    // tolerance, so even 1e-300 instead of 0 counts as a failure.
    QTest::newRow("the rollback accepted but another value kept")
        << changedAndRefused + "\nat setParamNormalized#2 store self 1e-300" << failed << 1
        << QStringList{"setParamNormalized 0 0.5", "setParamNormalized 0 0"} << QJsonValue(1e-300) << false;
    // Normalized values run from 0 to 1. The previous value 2 lies outside, so there is no second
    // set, and the document reports null in place of a number.
    QTest::newRow("a previous value above 1 is not set back")
        << "at setComponentHandler store 0 2\nat setParamNormalized#1 result false" << failed << 1
        << QStringList{"setParamNormalized 0 0.5"} << QJsonValue(QJsonValue::Null) << false;
    // NaN is in no range and JSON has no number for it, so it is handled like the value 2 above:
    // no second set, and null in the document.
    QTest::newRow("a previous value NaN is not set back")
        << "at setComponentHandler store 0 nan\nat setParamNormalized#1 result false" << failed << 1
        << QStringList{"setParamNormalized 0 0.5"} << QJsonValue(QJsonValue::Null) << false;
    // The refusal concerns parameter 0 alone. The edit of parameter 1 was made by the plug-in
    // itself, so it stays queued, and it accounts for the revision's rise by one.
    QTest::newRow("an edit of another parameter inside the refused set travels")
        << "parameter 1 Other automatable\nat setParamNormalized#1 edit 1 0.9\nat setParamNormalized#1 result false"
        << refused << 1 << QStringList{"setParamNormalized 0 0.5"} << QJsonValue(0.0) << true;
    // During the rollback the plug-in's edits are turned down, so parameter 1 has nothing pending
    // and the revision does not move.
    QTest::newRow("an edit of another parameter inside the rollback is refused")
        << "parameter 1 Other automatable\n" + changedAndRefused + "\nat setParamNormalized#2 edit 1 0.9" << refused << 0
        << QStringList{"setParamNormalized 0 0.5", "setParamNormalized 0 0"} << QJsonValue(0.0) << false;
}

void TestWorkerPluginCallbacks::refusedHostEditRollsBack()
{
    QFETCH(QString, script);
    QFETCH(QString, expectedError);
    QFETCH(int, revisionRise);
    QFETCH(QStringList, controllerSets);
    QFETCH(QJsonValue, valueAfter);
    QFETCH(bool, otherPending);
    ScriptedRun run(script);
    QVERIFY2(run.start(), qPrintable(run.error));
    // Read after the start, so that revisions raised while the plug-in was set up do not count.
    const quint64 revision = run.plugin->parameterRevision();
    QVERIFY(!run.plugin->setParameter(0, 0.5, 0, run.error));
    QCOMPARE(run.error, expectedError);
    QCOMPARE(run.plugin->parameterRevision(), revision + revisionRise);
    QCOMPARE(run.module.calls("setParamNormalized"), controllerSets);
    const QJsonObject info = run.plugin->info();
    const QJsonObject parameter = parameterObject(info, 0);
    // A refused edit must not linger: it is neither pending nor reported as a requested value.
    QCOMPARE(parameter.value("pending").toBool(), false);
    QCOMPARE(parameter.contains("requestedValue"), false);
    QCOMPARE(parameter.value("value"), valueAfter);
    QCOMPARE(parameterObject(info, 1).value("pending").toBool(), otherPending);
    // The numbered actions of the script are used up by now, so this edit is accepted. It shows
    // that a refusal, even with a failed rollback, does not block later edits.
    QVERIFY(run.plugin->setParameter(0, 0.5, 0, run.error));
}

void TestWorkerPluginCallbacks::reenteredHostEditIsRefused_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("outerError");
    QTest::addColumn<int>("controllerSets");
    QTest::addColumn<QString>("block"); // the block after it, with the edits it carried
    // The outer edit is not disturbed: the controller is set once, and the block carries 0.5 at
    // offset 7 without a trace of the inner 0.75.
    QTest::newRow("inside the plug-in's set") << "at setParamNormalized#1 hook" << QString() << 1
                                             << "process 256 0@7=0.5";
    // The two sets are the refused one and its rollback. Neither edit is queued, so the block is
    // logged with its frames only.
    QTest::newRow("inside the rollback's set")
        << "at setParamNormalized#1 store self 0.3\nat setParamNormalized#1 result false\nat setParamNormalized#2 hook"
        << QString::fromUtf8("插件拒绝参数更新，未应用更改") << 2 << "process 256";
}

void TestWorkerPluginCallbacks::reenteredHostEditIsRefused()
{
    QFETCH(QString, script);
    QFETCH(QString, outerError);
    QFETCH(int, controllerSets);
    QFETCH(QString, block);
    ScriptedRun run(script);
    QVERIFY2(run.start(), qPrintable(run.error));
    // The plug-in makes the worker take its next request while the host edit is still inside the
    // controller, as a nested event loop would.
    int entered = 0;
    // Starts as true, so that a hook that does not run, or does not reach the assignment, fails
    // the test.
    bool innerApplied = true;
    QString innerError;
    // The hook is set up only after the start, so a hook action during initialization would find
    // no variable.
    HookScope hook([&](Steinberg::FUnknown *) {
        ++entered;
        innerApplied = run.plugin->setParameter(0, 0.75, 3, innerError);
    });
    // An empty expected error also means that the outer edit succeeds, so one column serves for
    // both checks.
    QCOMPARE(run.plugin->setParameter(0, 0.5, 7, run.error), outerError.isEmpty());
    QCOMPARE(run.error, outerError);
    QCOMPARE(entered, 1);
    QVERIFY(!innerApplied);
    QCOMPARE(innerError, QString::fromUtf8("插件参数请求发生重入，未应用更改"));
    // The inner edit is turned away before it reaches the controller, so the number of sets is the
    // same as without it.
    QCOMPARE(run.module.calls("setParamNormalized").size(), controllerSets);
    QVERIFY(run.block());
    QCOMPARE(run.module.calls("process"), QStringList{block});
}

void TestWorkerPluginCallbacks::handlerInterfaces_data()
{
    using namespace Steinberg;
    QTest::addColumn<QByteArray>("iid");
    QTest::addColumn<bool>("resultPointer");
    QTest::addColumn<int>("expectedResult");
    QTest::addColumn<int>("face");
    // A static array, because iidBytes() takes the id as a TUID. It must differ from all the
    // interface ids in the other rows.
    static const TUID unknown = INLINE_UID(0x5A4F4C56, 0x4E4F5045, 0x4E4F5045, 0x4E4F5045);
    QTest::newRow("FUnknown") << iidBytes(FUnknown::iid) << true << int(kResultOk) << int(Face::Handler);
    QTest::newRow("IComponentHandler") << iidBytes(Vst::IComponentHandler::iid) << true << int(kResultOk)
                                       << int(Face::Handler);
    QTest::newRow("IComponentHandler2") << iidBytes(Vst::IComponentHandler2::iid) << true << int(kResultOk)
                                        << int(Face::Handler2);
    QTest::newRow("IPlugFrame") << iidBytes(IPlugFrame::iid) << true << int(kResultOk) << int(Face::PlugFrame);
    // The interface exists in the SDK and a host does offer it, but it has to be asked of the host
    // object. The handler answers as for an unknown id.
    QTest::newRow("IHostApplication, the host's, not the handler's")
        << iidBytes(Vst::IHostApplication::iid) << true << int(kNoInterface) << int(Face::None);
    QTest::newRow("an id nobody declares") << iidBytes(unknown) << true << int(kNoInterface) << int(Face::None);
    // The id is one the handler knows, so the refusal comes from the null pointer alone.
    QTest::newRow("no result pointer") << iidBytes(Vst::IComponentHandler::iid) << false << int(kInvalidArgument)
                                       << int(Face::None);
}

void TestWorkerPluginCallbacks::handlerInterfaces()
{
    using namespace Steinberg;
    QFETCH(QByteArray, iid);
    QFETCH(bool, resultPointer);
    QFETCH(int, expectedResult);
    QFETCH(int, face);
    // The hook serves here only to get hold of the handler exactly as the plug-in was given it.
    ScriptedRun run("at setParamNormalized#1 hook");
    QVERIFY2(run.start(), qPrintable(run.error));
    FUnknown *handler = nullptr;
    // The pointer is kept without a reference of its own. That is enough because the run, and the
    // plug-in with it, lives until the end of the test.
    HookScope hook([&](FUnknown *given) { handler = given; });
    QVERIFY(run.plugin->setParameter(0, 0.5, 0, run.error));
    QVERIFY(handler);

    TUID requested;
    std::memcpy(requested, iid.constData(), sizeof requested);
    // Taken before the query, so that a reference left over or released too often shows at the
    // end, whichever way the query goes.
    const uint32 countBefore = referenceCount(handler);
    int placeholder = 0;
    void *object = &placeholder; // a result that is not overwritten shows
    QCOMPARE(int(handler->queryInterface(requested, resultPointer ? &object : nullptr)), expectedResult);
    if (static_cast<Face>(face) == Face::None) {
        // On refusal the result has to be set to null. With the placeholder in it before, a result
        // left untouched can be told from a cleared one.
        if (resultPointer)
            QCOMPARE(object, nullptr);
        QCOMPARE(referenceCount(handler), countBefore);
        return;
    }
    QVERIFY(object && object != &placeholder);
    QCOMPARE(referenceCount(handler), countBefore + 1); // one new reference, to the same object
    // The interfaces asked for derive singly from FUnknown, so the untyped result can be used as
    // an FUnknown at the same address.
    auto *answered = static_cast<FUnknown *>(object);
    // Every face leads back to the one identity, the face the plug-in was given.
    void *identity = nullptr;
    // By the rules of COM, which VST 3 follows, asking any face for FUnknown gives the same
    // pointer, and two pointers are compared that way to see if they belong to one object.
    QCOMPARE(answered->queryInterface(FUnknown::iid, &identity), kResultOk);
    QCOMPARE(identity, static_cast<void *>(handler));
    // The query added a reference for the identity, which has to be returned at once or the final
    // count would be one too high.
    static_cast<FUnknown *>(identity)->release();
    // And it is the face asked for: a call of its own, which the other faces' methods in the same
    // place would answer otherwise.
    switch (static_cast<Face>(face)) {
    case Face::Handler:
        QCOMPARE(object, static_cast<void *>(handler));
        QCOMPARE(static_cast<Vst::IComponentHandler *>(object)->beginEdit(0), kResultOk);
        break;
    case Face::Handler2:
        // The address differs from the handler's: this face has a method table of its own, and
        // using the handler's pointer for it would call the wrong methods.
        QVERIFY(object != static_cast<void *>(handler));
        QCOMPARE(static_cast<Vst::IComponentHandler2 *>(object)->setDirty(true), kResultOk);
        // The call's effect is read from the document, which shows that this face reaches the same
        // worker as the others.
        QCOMPARE(run.plugin->info().value("stateDirty").toBool(), true);
        break;
    case Face::PlugFrame:
        QVERIFY(object != static_cast<void *>(handler));
        // With null for both the view and its size the call is refused as an invalid argument, an
        // answer the other faces' methods do not give.
        QCOMPARE(static_cast<IPlugFrame *>(object)->resizeView(nullptr, nullptr), kInvalidArgument);
        break;
    case Face::None:
        break;
    }
    answered->release();
    // With the result released too, the count is back where it began, so the query and the calls
    // on the face leaked no reference.
    QCOMPARE(referenceCount(handler), countBefore);
}

void TestWorkerPluginCallbacks::restartRequests_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<quint32>("flagsBeforeInfo");
    QTest::addColumn<quint32>("flagsAfterInfo");
    QTest::addColumn<int>("revisionRise");     // by the restart, beside the edit's own
    QTest::addColumn<bool>("reportedIsCurrent"); // the document reports the current revision
    QTest::addColumn<bool>("blocksRun");
    // This request is settled at once: no flag is left for the document to clear, only the
    // revision rises.
    QTest::newRow("note expression: the revision only") << "restart 0x40" << 0u << 0u << 1 << true << true;
    // The flag survives info(), and blocks are refused for as long as it stands, as the buses may
    // no longer match the buffers.
    QTest::newRow("I/O changed stays and stops blocks") << "restart 2" << 2u << 2u << 0 << true << false;
    QTest::newRow("parameter values") << "restart 4" << 4u << 0u << 1 << true << true;
    // Reading the document fetches the new titles and thereby settles the request, so the flag is
    // gone afterwards.
    QTest::newRow("titles of the same parameters")
        << "rename 0 Renamed\nat setParamNormalized restart 0x10" << 0x10u << 0u << 1 << true << true;
    // The request comes in as 0x20 but is kept as 0x10, so callers have one flag to look at for
    // both.
    QTest::newRow("MIDI CC assignment counts as titles") << "restart 0x20" << 0x10u << 0u << 1 << true << true;
    // A list with another parameter in it cannot be taken over as a mere change of titles. The
    // flag stays up and the document goes on showing the old list, but blocks still run.
    QTest::newRow("a parameter more: old titles stay")
        << "add-parameter 9 Extra\nat setParamNormalized restart 0x10" << 0x10u << 0x10u << 1 << false << true;
    // Names of buses are no parameter data, so the revision does not rise; the flag is cleared
    // once the document has been read.
    QTest::newRow("bus names only") << "rename-bus output 0 Renamed\nat setParamNormalized restart 0x80" << 0x80u << 0u
                                    << 0 << true << true;
}

void TestWorkerPluginCallbacks::restartRequests()
{
    QFETCH(QString, script);
    QFETCH(quint32, flagsBeforeInfo);
    QFETCH(quint32, flagsAfterInfo);
    QFETCH(int, revisionRise);
    QFETCH(bool, reportedIsCurrent);
    QFETCH(bool, blocksRun);
    // The first action of the script runs inside the host edit below.
    ScriptedRun run("at setParamNormalized " + script);
    QVERIFY2(run.start(), qPrintable(run.error));
    const quint64 revision = run.plugin->parameterRevision();
    // The edit is only the trigger that makes the plug-in send its request from inside the set.
    QVERIFY2(run.plugin->setParameter(0, 0.5, 0, run.error), qPrintable(run.error));
    // The flags must be read before info(), because building the document can clear them.
    QCOMPARE(run.plugin->restartFlags(), flagsBeforeInfo);
    // One step for the host edit itself and, depending on the row, one for the restart request.
    QCOMPARE(run.plugin->parameterRevision(), revision + 1 + revisionRise);
    const quint64 beforeInfo = run.plugin->parameterRevision();
    const QJsonObject info = run.plugin->info();
    QCOMPARE(quint32(info.value("restartFlags").toInt()), flagsAfterInfo);
    QCOMPARE(run.plugin->restartFlags(), flagsAfterInfo);
    const quint64 reported = info.value("parameterRevision").toString().toULongLong();
    // Building the document may raise the revision itself, so it is compared with the value read
    // afterwards and only has to be no lower than the one before. In the other case it stays at
    // the revision from before the call.
    if (reportedIsCurrent) {
        QCOMPARE(reported, run.plugin->parameterRevision());
        QVERIFY(reported >= beforeInfo);
    } else {
        QCOMPARE(reported, beforeInfo);
    }
    if (script.contains("rename 0"))
        QCOMPARE(parameterObject(info, 0).value("title").toString(), QStringLiteral("Renamed"));
    if (script.contains("add-parameter")) {
        // The added parameter does not appear, and the one that was there keeps its first title.
        QCOMPARE(info.value("parameters").toArray().size(), 1);
        QCOMPARE(parameterObject(info, 0).value("title").toString(), QStringLiteral("Value"));
    }
    // The buses are listed in one array with the output after the input, so the renamed output is
    // at index 1.
    if (script.contains("rename-bus"))
        QCOMPARE(info.value("audioBuses").toArray()[1].toObject().value("title").toString(), QStringLiteral("Renamed"));
    QCOMPARE(run.block(), blocksRun);
}

void TestWorkerPluginCallbacks::dirtyFlag_data()
{
    QTest::addColumn<int>("state");
    QTest::newRow("dirty") << 1;
    QTest::newRow("clean") << 0;
}

void TestWorkerPluginCallbacks::dirtyFlag()
{
    QFETCH(int, state);
    // The row's number goes into the script as the flag and is used below as the expected rise: 1
    // raises the revision once more beside the edit, 0 does not.
    ScriptedRun run(QStringLiteral("at setParamNormalized dirty %1").arg(state));
    QVERIFY2(run.start(), qPrintable(run.error));
    const quint64 revision = run.plugin->parameterRevision();
    QVERIFY(run.plugin->setParameter(0, 0.5, 0, run.error));
    QCOMPARE(run.plugin->parameterRevision(), revision + 1 + state);
    QCOMPARE(run.plugin->info().value("stateDirty").toBool(), state == 1);
}

void TestWorkerPluginCallbacks::staleReturnedValueIsDropped()
{
    ScriptedRun run("parameters 2\nat process output-point 0 0.875");
    QVERIFY2(run.start(), qPrintable(run.error));
    // The 128 edits of parameter 1 use up all that one block can take, so the edit of parameter 0
    // behind them has to wait for the second block.
    for (int edit = 0; edit < 128; ++edit)
        QVERIFY(run.plugin->setParameter(1, 0.5, 0, run.error));
    QVERIFY(run.plugin->setParameter(0, 0.25, 0, run.error));
    QVERIFY(run.block()); // takes the 128 edits of parameter 1 and returns 0.875 for parameter 0
    run.plugin->idle();
    // The plug-in returned 0.875 before it had seen the edit to 0.25. Taking it over would undo
    // the newer host edit in the controller, so it is dropped.
    QCOMPARE(parameterObject(run.plugin->info(), 0).value("value").toDouble(), 0.25);
    QVERIFY(run.block()); // takes the edit of parameter 0 and returns 0.875 again
    run.plugin->idle();
    // This time the plug-in had the edit when it answered, so its value is the newer one and
    // reaches the controller.
    QCOMPARE(parameterObject(run.plugin->info(), 0).value("value").toDouble(), 0.875);
}

// A value the plug-in returns for a writable parameter is a change of its own state: it reaches the
// controller and raises both the parameter revision and the returned revision.
void TestWorkerPluginCallbacks::returnedWritableValueMovesTheRevision()
{
    ScriptedRun run("parameters 2\nat process output-point 1 0.875");
    QVERIFY2(run.start(), qPrintable(run.error));
    const quint64 revision = run.plugin->parameterRevision();
    QVERIFY(run.block());
    run.plugin->idle();
    QCOMPARE(run.plugin->parameterRevision(), revision + 1);
    // This sequence counts values of read-only parameters, such as a level meter. Parameter 1 is
    // writable, so it stays at 0 and the two revisions move instead.
    QCOMPARE(run.plugin->outputParameterSequence(), quint64(0));
    const QJsonObject info = run.plugin->info();
    QCOMPARE(info.value("returnedRevision").toString(), QStringLiteral("1"));
    QCOMPARE(parameterObject(info, 1).value("value").toDouble(), 0.875);
}

void TestWorkerPluginCallbacks::tooManyReturnedPointsFault()
{
    // The last number repeats the point 129 times, one more than the 128 edits that a block
    // carries to the plug-in.
    ScriptedRun run("at process output-point 0 0.5 129");
    QVERIFY2(run.start(), qPrintable(run.error));
    QVERIFY(!run.block());
    // A fault discards the block as a whole: the output is silence and not the part rendered
    // before it.
    QVERIFY(std::all_of(run.output.begin(), run.output.end(), [](float sample) { return sample == 0.0f; }));
    QCOMPARE(run.plugin->info().value("fault").toBool(), true);
}

void TestWorkerPluginCallbacks::thrownExceptionFaults()
{
    // The first block has to pass, so that the fault can be put down to the exception in the
    // second.
    ScriptedRun run("at process#2 throw broken");
    QVERIFY2(run.start(), qPrintable(run.error));
    QVERIFY(run.block());
    QVERIFY(!run.block());
    QCOMPARE(run.plugin->info().value("fault").toBool(), true);
    QVERIFY(!run.block());
    // The third block was refused without asking the plug-in: its log still ends with the call
    // that threw.
    QCOMPARE(run.module.calls("process").size(), 2);
}

void TestWorkerPluginCallbacks::requestedSidechainMustBeGiven()
{
    ScriptedRun run("input Side 2 aux inactive");
    // The true argument requests the sidechain, which is why start() is not used. The script
    // declares the bus as inactive, so the host has to switch it on.
    QVERIFY2(run.plugin->initialize(kScriptedBundle, kScriptedClassId, 48000, 64, true, run.error), qPrintable(run.error));
    QVERIFY(run.plugin->setActive(true, run.error));
    const std::vector<float> input = testBlock(64);
    std::vector<float> output(input.size(), 7.0f);
    // The requested sidechain is missing, so the block is refused with silence and not run with
    // the main input alone.
    QVERIFY(!run.plugin->process(input.data(), nullptr, output.data(), 64));
    QCOMPARE(output[0], 0.0f);
    QVERIFY(run.plugin->process(input.data(), input.data(), output.data(), 64));
    // With both inputs present the main input arrives unchanged; index 1 is the right channel of
    // frame 0.
    QCOMPARE(output[1], input[1]);
}

void TestWorkerPluginCallbacks::exceptionInTeardownEndsTheProcess()
{
    ScriptedModule module("at terminate throw broken");
    // The expected end is an abort, which would take the whole test program with it, so the
    // plug-in is torn down in a child. The script is installed before the fork, and the child
    // inherits it.
    const pid_t child = fork();
    if (child == 0) {
        {
            // The inner block ends the plug-in's life before the _exit(0) below it. Without it the
            // destructor would not run, as _exit() does not unwind the stack.
            WorkerPlugin plugin;
            QString error;
            if (!plugin.initialize(kScriptedBundle, kScriptedClassId, 48000, 64, false, error))
                _exit(3);
        }
        // Reached only if the exception was swallowed. The child leaves through _exit(), so it
        // neither runs the parent's exit handlers a second time nor returns into the test runner.
        _exit(0);
    }
    QVERIFY(child > 0);
    int status = 0;
    QCOMPARE(waitpid(child, &status, 0), child);
    // The text shows the raw wait status, in which an exit code sits in the upper byte: a failed
    // initialization, _exit(3), reads as 768.
    QVERIFY2(WIFSIGNALED(status), qPrintable(QStringLiteral("exit status %1").arg(status)));
    // An exception that may not leave the teardown ends in std::terminate(), whose default is
    // abort() and so SIGABRT.
    QCOMPARE(WTERMSIG(status), SIGABRT);
}

void TestWorkerPluginCallbacks::captures_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<bool>("whileActive");
    QTest::addColumn<QString>("expectedError");
    QTest::addColumn<QString>("controllerText");
    const auto text = [](const char *utf8) { return QString::fromUtf8(utf8); };
    QTest::newRow("controller without getState") << "" << false << QString() << "";
    QTest::newRow("controller state") << "controller-state 3" << false << QString() << "AAEC";
    // 16 MiB are 16 * 1024 * 1024 = 16777216 bytes, so this size is the smallest one over the
    // limit.
    QTest::newRow("controller state of 16 MiB and a byte")
        << "controller-state 16777217" << false << text("插件控制器状态超过 16 MiB 数据流上限，保留已有状态") << "";
    QTest::newRow("controller capture refused")
        << "controller-state 3\nat controllerGetState result false" << false << text("插件控制器状态捕获失败，保留已有状态") << "";
    // The action is bound to the second getState, because the first is the probe during the start,
    // which has to succeed for the test to get as far as the capture.
    QTest::newRow("component capture refused") << "at getState#2 result false" << false
                                               << text("插件组件状态捕获失败或超过 16 MiB 数据流上限，保留已有状态") << "";
    QTest::newRow("healthy while active") << "" << true << QString() << "";
    // The edit changes the plug-in while its state is being read, so the bytes may belong to
    // neither the old nor the new values. The capture is discarded and no document is returned.
    QTest::newRow("an edit inside getState while active")
        << "at getState#2 edit 0 0.5" << true << text("插件在捕获持续处理状态时发生变化，未保存过期状态") << "";
    QTest::newRow("dirty inside getState while active")
        << "at getState#2 dirty 1" << true << text("插件在捕获持续处理状态时发生变化，未保存过期状态") << "";
    // A component whose state passed the start-up probe and has grown since.
    QTest::newRow("component state grown to exactly 16 MiB") << "at getState#2 state 16777216" << false << QString() << "";
    // Together with the row before it this fixes the limit as inclusive: 16777216 bytes are
    // stored, one byte more is refused.
    QTest::newRow("component state grown to 16 MiB and a byte")
        << "at getState#2 state 16777217" << false << text("插件组件状态捕获失败或超过 16 MiB 数据流上限，保留已有状态") << "";
    QTest::newRow("component state grown to 16 MiB and a byte, while active")
        << "at getState#2 state 16777217" << true << text("插件组件状态捕获失败或超过 16 MiB 数据流上限，保留已有状态") << "";
}

void TestWorkerPluginCallbacks::captures()
{
    QFETCH(QString, script);
    QFETCH(bool, whileActive);
    QFETCH(QString, expectedError);
    QFETCH(QString, controllerText);
    ScriptedRun run(script);
    QVERIFY2(run.start(), qPrintable(run.error));
    QJsonObject document;
    if (whileActive) {
        ActiveStateRecord record;
        document = run.plugin->captureActiveState(record, run.error);
    } else {
        // The plain capture is made from an inactive plug-in; the one above works while it keeps
        // processing and is the one that can find the state changed.
        QVERIFY(run.plugin->setActive(false, run.error));
        document = run.plugin->captureState(run.error);
    }
    QCOMPARE(run.error, expectedError);
    // The document is empty exactly when there is an error, so a caller can test either.
    QCOMPARE(document.isEmpty(), !expectedError.isEmpty());
    if (!document.isEmpty())
        QCOMPARE(document.value("controller").toString(), controllerText);
    if (whileActive) {
        // The capture gave the plug-in's own edits back their answer.
        QVERIFY(run.plugin->setParameter(0, 0.25, 0, run.error));
        // The edit just made is the only set in the log: neither the capture nor an edit by the
        // plug-in during it is sent back to the controller.
        QCOMPARE(run.module.calls("setParamNormalized").size(), 1);
    }
}

void TestWorkerPluginCallbacks::restoreWithoutController()
{
    ScriptedRun run("controller no");
    QVERIFY2(run.start(), qPrintable(run.error));
    QVERIFY(run.plugin->setActive(false, run.error));
    // A plug-in without a controller can still be captured: the document is complete, with an
    // empty text for the controller.
    QJsonObject document = run.plugin->captureState(run.error);
    QVERIFY2(!document.isEmpty(), qPrintable(run.error));
    QCOMPARE(document.value("controller").toString(), QString());
    QVERIFY2(run.plugin->restoreState(document, run.error), qPrintable(run.error));
    // The same document was restored a moment ago, so the refusal that follows is due to this text
    // alone: there is no controller to give it to, and dropping it silently would lose part of the
    // state.
    document.insert("controller", QStringLiteral("AAEC"));
    QVERIFY(!run.plugin->restoreState(document, run.error));
    QCOMPARE(run.error, QString::fromUtf8("已保存的状态没有对应的插件控制器，已拒绝恢复"));
}

} // namespace test_worker_plugin_callbacks

// This defines a second main(), so the two test sources have to be built as separate programs.
QTEST_MAIN(test_worker_plugin_callbacks::TestWorkerPluginCallbacks)
#include "test_worker_plugin_callbacks.moc"

// The plug-in views in the real main window against the real engine on a private sound server, with
// the fixture bundles in the engine's ~/.vst3: the manager page scans them by itself; the browser
// adds the gain to the microphone's chain and a drag on its slider lowers what the speakers' monitor
// plays by the gain the slider shows; a crashed ZolvTestCrash reads as crashed on its panel and its
// card, the browser leaves its class out, and the panel's recovery brings it back. On X (the xvfb
// run) the editor bundle's native view opens over the main window, and the state its closing saves
// comes back with the next engine.

#include "apps/desktop/backend/backend.h"
#include "apps/desktop/desktop_sound_server.h"
#include "apps/desktop/desktop_test_homes.h"
#include "apps/desktop/server_audio_start.h"
#include "apps/desktop/window_items.h"
#include "apps/desktop/effects/monitor_hearing.h"

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QtEndian>
#include <QPointer>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>

#include "fixtures/pulse_test_world.h"
#include "fixtures/test_services.h"
#include "fixtures/vst3/gain_parameters.h"
#include "platform/host/desktop/x11/x11_window_facts.h"

#include <cmath>
#include <csignal>
#include <memory>
#include <xcb/xcb.h>

namespace test_plugin_views_sound_server {

using zolv::desktop::Backend;
using zolv::testing::PulseTestWorld;
using effect_hearing::call;
using effect_hearing::plain;
namespace gain = zolv::vst3fixture::gain;

namespace {

const QString kEnginePath = QStringLiteral(ZOLV_ENGINE_PATH);
const QString kMicrophone = QStringLiteral("channel-mic");
const QString kGainName = QStringLiteral("Zolv Test Gain");
const QString kEditorName = QStringLiteral("Zolv Test Editor");
const QString kCrashName = QStringLiteral("Zolv Test Crash");
constexpr int kEngineWaitMs = 60000;
constexpr int kLevelWaitMs = 20000;
constexpr int kChangeWaitMs = 30000;
constexpr int kStartAttempts = 3;
constexpr int kFeedSeconds = 60;

// A bundle folder copied whole into `folder`.
bool copyBundle(const QString &bundle, const QString &folder)
{
    const QDir source(bundle);
    const QString target = folder + QLatin1Char('/') + source.dirName();
    QDirIterator walk(bundle, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    if (!QDir().mkpath(target))
        return false;
    while (walk.hasNext()) {
        const QString path = walk.next();
        const QString copied = target + QLatin1Char('/') + source.relativeFilePath(path);
        if (walk.fileInfo().isDir() ? !QDir().mkpath(copied) : !QFile::copy(path, copied))
            return false;
    }
    return true;
}

// The mean power of the left channel of the last half second of 700 ms of the speakers' monitor, in dBFS.
double hearPowerDb(PulseTestWorld &world)
{
    const std::vector<float> samples = effect_hearing::recordHeld(world, QStringLiteral("speakers.monitor"), 700);
    const std::size_t frames = samples.size() / 2;
    const std::size_t half = std::size_t(PulseTestWorld::kRate) / 2;
    if (frames < half)
        return -200.0;
    double sum = 0;
    for (std::size_t i = frames - half; i < frames; ++i)
        sum += double(samples[2 * i]) * samples[2 * i];
    return 10 * std::log10(std::max(sum / double(half), 1e-24));
}

// Whether the process is gone (a zombie left for its parent counts as gone).
bool processGone(qint64 pid)
{
    if (::kill(pid_t(pid), 0) != 0)
        return true;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray line = stat.readAll();
    const qsizetype end = line.lastIndexOf(')');
    return end > 0 && line.mid(end + 2, 1) == "Z";
}

// The X server as a test client of its own: the top-level windows made transient for a window, and
// what one of them shows.
class XDisplayView
{
public:
    XDisplayView()
    {
        m_connection = xcb_connect(nullptr, nullptr);
        if (!xcb_connection_has_error(m_connection))
            m_root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
    }
    ~XDisplayView() { xcb_disconnect(m_connection); }
    XDisplayView(const XDisplayView &) = delete;
    XDisplayView &operator=(const XDisplayView &) = delete;

    bool valid() const { return m_root != 0; }

    QList<xcb_window_t> transientsOf(xcb_window_t owner) const
    {
        QList<xcb_window_t> found;
        xcb_query_tree_reply_t *tree = xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, m_root), nullptr);
        if (!tree)
            return found;
        const xcb_window_t *children = xcb_query_tree_children(tree);
        for (int index = 0; index < xcb_query_tree_children_length(tree); ++index) {
            zolv::platform::host::X11Window transientFor = 0;
            if (zolv::platform::host::x11TransientFor(m_connection, children[index], transientFor) && transientFor == owner)
                found << children[index];
        }
        std::free(tree);
        return found;
    }

    bool viewable(xcb_window_t window) const
    {
        xcb_get_window_attributes_reply_t *attributes =
            xcb_get_window_attributes_reply(m_connection, xcb_get_window_attributes(m_connection, window), nullptr);
        const bool shown = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(attributes);
        return shown;
    }

    // What the window shows, children included, as the screen has it (a 24-bit depth assumed, as
    // Xvfb's default screen).
    QImage image(xcb_window_t window) const
    {
        xcb_get_geometry_reply_t *geometry = xcb_get_geometry_reply(m_connection, xcb_get_geometry(m_connection, window), nullptr);
        if (!geometry)
            return {};
        const int width = geometry->width;
        const int height = geometry->height;
        std::free(geometry);
        xcb_get_image_reply_t *reply = xcb_get_image_reply(
            m_connection, xcb_get_image(m_connection, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0, std::uint16_t(width), std::uint16_t(height), ~0u),
            nullptr);
        if (!reply)
            return {};
        QImage shown;
        if (reply->depth == 24 && xcb_get_image_data_length(reply) >= width * height * 4)
            shown = QImage(xcb_get_image_data(reply), width, height, width * 4, QImage::Format_RGB32).copy();
        std::free(reply);
        return shown;
    }

private:
    xcb_connection_t *m_connection = nullptr;
    xcb_window_t m_root = 0;
};

} // namespace

class TestPluginViewsSoundServer : public QObject
{
    Q_OBJECT

    QTemporaryDir m_home;
    PulseTestWorld m_world;
    std::unique_ptr<Backend> m_backend;
    std::unique_ptr<QQmlApplicationEngine> m_engine;
    QQuickWindow *m_window = nullptr;
    qint64 m_enginePid = 0;
    QString m_gainId;
    QVariant m_lastChosen; // the browser's entry that was added last
    QStringList m_notices;

    QVariantMap instance(const QString &id) const
    {
        return m_backend->property("pluginInstances").toMap().value(id).toMap();
    }
    QString statusOf(const QString &id) const { return instance(id).value(QStringLiteral("status")).toString(); }
    bool ready(const QString &id) const
    {
        const QVariantMap state = instance(id);
        return state.value(QStringLiteral("status")) == QStringLiteral("ready") && state.value(QStringLiteral("workerPid")).toLongLong() > 0
            && !state.value(QStringLiteral("controlBusy")).toBool();
    }
    QVariantList micEffects() const
    {
        for (const QVariant &channel : m_backend->stateValue(QStringLiteral("session")).toMap().value(QStringLiteral("channels")).toList())
            if (channel.toMap().value(QStringLiteral("id")) == kMicrophone)
                return channel.toMap().value(QStringLiteral("effects")).toList();
        return {};
    }
    // The id of the microphone's plug-in effect of `classId`, empty while there is none.
    QString pluginEffect(const QString &classId) const
    {
        for (const QVariant &entry : micEffects()) {
            const QVariantMap effect = entry.toMap();
            if (effect.value(QStringLiteral("type")) == QStringLiteral("vst3")
                && effect.value(QStringLiteral("parameters")).toMap().value(QStringLiteral("classId")).toString().compare(classId, Qt::CaseInsensitive) == 0)
                return effect.value(QStringLiteral("id")).toString();
        }
        return {};
    }
    // The manager page's cards by class name: their health labels and error line.
    QMap<QString, QVariantMap> cards() const
    {
        QMap<QString, QVariantMap> found;
        QObject *content = windowItem(m_window, QStringLiteral("pluginManagerContent"));
        if (!content)
            return found;
        const int count = content->property("filtered").toList().size();
        for (int index = 0; index < count; ++index) {
            QObject *card = windowItem(m_window, QStringLiteral("scannedPluginCard_%1").arg(index));
            if (!card)
                continue;
            found.insert(card->property("displayName").toString(),
                         {{QStringLiteral("labels"), plain(card->property("labels")).toStringList()},
                          {QStringLiteral("error"), plain(card->property("entry")).toMap().value(QStringLiteral("error"))}});
        }
        return found;
    }
    // The browser opened for the microphone's chain.
    QObject *openBrowser()
    {
        QObject *picker = windowItem(m_window, QStringLiteral("processorPicker"));
        if (!picker)
            return nullptr;
        QMetaObject::invokeMethod(picker, "prepare", Q_ARG(QVariant, kMicrophone), Q_ARG(QVariant, QString()));
        QMetaObject::invokeMethod(m_window, "openPlugins");
        QObject *browser = windowItem(m_window, QStringLiteral("pluginBrowserDialog"));
        if (browser && !QTest::qWaitFor([browser] { return browser->property("visible").toBool(); }, kChangeWaitMs))
            return nullptr;
        return browser;
    }
    QStringList listedNames(QObject *browser) const
    {
        QStringList names;
        for (const QVariant &entry : plain(browser->property("entries")).toList())
            names << entry.toMap().value(QStringLiteral("name")).toString();
        return names;
    }
    // Adds the listed class named `name` through the browser; the new effect's id once the engine has it ready.
    QString addThroughBrowser(const QString &name, const QString &classId)
    {
        QObject *browser = openBrowser();
        if (!browser)
            return {};
        QVariant chosen;
        (void)QTest::qWaitFor([&] {
            for (const QVariant &entry : plain(browser->property("entries")).toList())
                if (entry.toMap().value(QStringLiteral("name")) == name)
                    chosen = entry;
            return chosen.isValid();
        }, kChangeWaitMs);
        if (!chosen.isValid())
            return {};
        m_lastChosen = chosen;
        QMetaObject::invokeMethod(browser, "addPlugin", Q_ARG(QVariant, chosen));
        QString id;
        (void)QTest::qWaitFor([&] {
            id = pluginEffect(classId);
            return !id.isEmpty() && ready(id) && !browser->property("visible").toBool();
        }, kEngineWaitMs);
        return id.startsWith(QStringLiteral("vst-")) && ready(id) ? id : QString();
    }
    QQuickWindow *editorOf(const QString &id)
    {
        auto *editor = qobject_cast<QQuickWindow *>(plain(call(m_window, "editEffect", {QStringLiteral("channel"), kMicrophone, id, false})).value<QObject *>());
        if (editor)
            (void)QTest::qWaitFor([&] { return editor->isVisible() && editor->property("editable").toBool(); }, kChangeWaitMs);
        return editor;
    }
    QString text(QQuickWindow *window, const QString &name) const
    {
        QObject *found = windowItem(window, name);
        return found ? found->property("text").toString() : QString();
    }
    double hearSteady()
    {
        return effect_hearing::hearSteady<double>([this] { return hearPowerDb(m_world); }, [](double db) { return db; }, kLevelWaitMs);
    }

public slots:
    // What the editor windows told the user about the native editor.
    void noteNotice(const QString &message) { m_notices << message; }

private slots:
    void initTestCase()
    {
        QVERIFY(QFileInfo(kEnginePath).isExecutable());
        bool skipped = false;
        const QString failure = startDesktopSoundServer(m_world, m_home.path(), 1000.0, float(std::pow(10.0, -24.0 / 20.0)), kFeedSeconds, skipped);
        if (skipped)
            ZOLV_SKIP_WITHOUT_SERVICE(failure);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        // The engine's home is the test's: its standard plug-in folder is ~/.vst3 there.
        const QString folder = m_home.filePath(QStringLiteral(".vst3"));
        for (const char *bundle : {ZOLV_TEST_GAIN_BUNDLE, ZOLV_TEST_EDITOR_BUNDLE, ZOLV_TEST_CRASH_BUNDLE})
            QVERIFY2(copyBundle(QString::fromUtf8(bundle), folder), bundle);
        ServerWindow run;
        const QString notRunning = openServerWindow(run, kEnginePath, kEngineWaitMs, kStartAttempts);
        QVERIFY2(notRunning.isEmpty(), qPrintable(notRunning));
        m_backend = std::move(run.backend);
        m_engine = std::move(run.engine);
        m_window = run.window;
        m_enginePid = run.enginePid;
    }

    // Nobody asks for a scan: the window does once the state is current, and the page shows the
    // three fixtures as passed.
    void pageShowsTheFixturesScannedByItself()
    {
        QMetaObject::invokeMethod(m_window, "openPluginManager");
        QMap<QString, QVariantMap> shown;
        const bool listed = QTest::qWaitFor([&] {
            shown = cards();
            for (const QString &name : {kGainName, kEditorName, kCrashName})
                if (!shown.value(name).value(QStringLiteral("labels")).toStringList().contains(QStringLiteral("扫描通过")))
                    return false;
            return true;
        }, kEngineWaitMs);
        qInfo("cards: %s", qPrintable(QStringList(shown.keys()).join(QStringLiteral(", "))));
        QVERIFY2(listed, qPrintable(QStringList(shown.keys()).join(QStringLiteral(", "))));
        const QString root = QFileInfo(m_home.filePath(QStringLiteral(".vst3"))).canonicalFilePath();
        int fromHome = 0;
        for (const QVariant &module : m_backend->property("pluginScan").toMap().value(QStringLiteral("results")).toList())
            fromHome += module.toMap().value(QStringLiteral("path")).toString().startsWith(root + QLatin1Char('/'));
        QCOMPARE(fromHome, 3);
        QVERIFY(!shown.value(kGainName).value(QStringLiteral("labels")).toStringList().contains(QStringLiteral("加载失败")));
    }

    // The browser adds the gain to the microphone; a press on its slider sets the gain the slider
    // then shows, and the monitor drops by that gain in dB.
    void browserAddsTheGainAndItsSliderIsHeard()
    {
        m_gainId = addThroughBrowser(kGainName, QString::fromLatin1(gain::kGainClassId));
        QVERIFY2(!m_gainId.isEmpty(), qPrintable(statusOf(pluginEffect(QString::fromLatin1(gain::kGainClassId)))));
        QQuickWindow *editor = editorOf(m_gainId);
        QVERIFY(editor);
        // The rows come with the plug-in's metadata, which the engine sends while the panel watches it.
        QQuickItem *slider = nullptr;
        (void)QTest::qWaitFor([&] {
            slider = qobject_cast<QQuickItem *>(windowItem(editor, QStringLiteral("pluginParameter_%1").arg(gain::kGain)));
            return slider != nullptr;
        }, kChangeWaitMs);
        QVERIFY2(slider, QJsonDocument::fromVariant(instance(m_gainId)).toJson().constData());
        QTRY_VERIFY_WITH_TIMEOUT(slider->isEnabled() && slider->isVisible(), kChangeWaitMs);
        QCOMPARE(slider->property("value").toDouble(), 1.0);
        const double before = hearSteady();
        QVERIFY2(before > -40, qPrintable(QString::number(before)));

        // A press at about 40 % of the track, as the user's click.
        const QPointF point = slider->mapToScene(QPointF(slider->width() * 0.4, slider->height() / 2));
        QTest::mousePress(editor, Qt::LeftButton, {}, point.toPoint());
        QTest::mouseRelease(editor, Qt::LeftButton, {}, point.toPoint(), 20);
        const double set = slider->property("value").toDouble();
        QVERIFY2(set > 0.2 && set < 0.6, qPrintable(QString::number(set)));
        // The engine confirms the value into the session, which the field then shows.
        QTRY_COMPARE_WITH_TIMEOUT(text(editor, QStringLiteral("pluginParameterValue_%1").arg(gain::kGain)), QString::number(set, 'f', 3),
                                  kChangeWaitMs);
        const double after = hearSteady();
        const double expected = 20 * std::log10(set);
        qInfo("the slider set %.3f: %.2f dBFS before, %.2f dBFS after, %.2f dB against %.2f dB expected", set, before, after,
              after - before, expected);
        QVERIFY2(std::abs((after - before) - expected) <= 0.5, qPrintable(QStringLiteral("%1 dB").arg(after - before)));
        QMetaObject::invokeMethod(editor, "close");
    }

    // A crashed ZolvTestCrash: the path is muted, its panel says so and offers the recovery, its card
    // reads "加载失败" with the chain's name, and the browser leaves its class out until the recovery
    // brings it back, heard as before.
    void crashedPluginIsShownRefusedAndRecovered()
    {
        const QString crashClass = QString::fromLatin1(gain::kCrashClassId);
        const QString id = addThroughBrowser(kCrashName, crashClass);
        QVERIFY2(!id.isEmpty(), qPrintable(statusOf(pluginEffect(crashClass))));
        QQuickWindow *editor = editorOf(id);
        QVERIFY(editor);
        QTRY_COMPARE_WITH_TIMEOUT(text(editor, QStringLiteral("pluginRuntimeStatus")), QStringLiteral("就绪"), kChangeWaitMs);
        const double playing = hearSteady();
        const qint64 worker = instance(id).value(QStringLiteral("workerPid")).toLongLong();
        QCOMPARE(::kill(pid_t(worker), SIGKILL), 0);
        QTRY_COMPARE_WITH_TIMEOUT(statusOf(id), QStringLiteral("crashed"), kChangeWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(text(editor, QStringLiteral("pluginRuntimeStatus")), QStringLiteral("插件进程退出 · 路径静音"), kChangeWaitMs);
        // The path is muted while the plug-in is gone.
        const double muted = effect_hearing::hearUntil<double>([this] { return hearPowerDb(m_world); }, [](double db) { return db < -90; },
                                                               kLevelWaitMs);
        QVERIFY2(muted < -90, qPrintable(QStringLiteral("%1 dBFS while crashed").arg(muted)));
        QObject *recover = windowItem(editor, QStringLiteral("pluginRecover"));
        QVERIFY(recover);
        QTRY_VERIFY_WITH_TIMEOUT(recover->property("enabled").toBool(), kChangeWaitMs);

        QMetaObject::invokeMethod(m_window, "openPluginManager");
        QTRY_VERIFY_WITH_TIMEOUT(cards().value(kCrashName).value(QStringLiteral("labels")).toStringList().contains(QStringLiteral("加载失败")),
                                 kChangeWaitMs);
        // The card names the chain and gives the instance's own error (the engine reports one).
        const QString reported = instance(id).value(QStringLiteral("error")).toString();
        QVERIFY2(reported.startsWith(QStringLiteral("插件进程异常退出")), qPrintable(reported));
        QCOMPARE(cards().value(kCrashName).value(QStringLiteral("error")).toString(), QStringLiteral("麦克风：") + reported);
        QVERIFY(!cards().value(kGainName).value(QStringLiteral("labels")).toStringList().contains(QStringLiteral("加载失败")));

        QObject *browser = openBrowser();
        QVERIFY(browser);
        // The list is rebuilt on the turn after the opening; the crashed class is gone from it then.
        const bool refused = QTest::qWaitFor([&] { return listedNames(browser).contains(kGainName) && !listedNames(browser).contains(kCrashName); },
                                             kChangeWaitMs);
        QVERIFY2(refused, qPrintable(listedNames(browser).join(QStringLiteral(", "))));
        // Nor is the class added when asked for directly: an add sent would be pending now.
        QMetaObject::invokeMethod(browser, "addPlugin", Q_ARG(QVariant, m_lastChosen));
        QVERIFY(plain(browser->property("pendingAdd")).isNull());
        QMetaObject::invokeMethod(browser, "close");
        QTRY_VERIFY(!browser->property("visible").toBool());

        QMetaObject::invokeMethod(recover, "clicked");
        QTRY_VERIFY_WITH_TIMEOUT(ready(id), kEngineWaitMs);
        QVERIFY(instance(id).value(QStringLiteral("workerPid")).toLongLong() != worker);
        QTRY_COMPARE_WITH_TIMEOUT(text(editor, QStringLiteral("pluginRuntimeStatus")), QStringLiteral("就绪"), kChangeWaitMs);
        const double back = effect_hearing::hearUntil<double>([this] { return hearPowerDb(m_world); },
                                                              [playing](double db) { return std::abs(db - playing) < 0.5; }, kLevelWaitMs);
        qInfo("%.2f dBFS playing, %.2f dBFS crashed, %.2f dBFS recovered", playing, muted, back);
        QVERIFY2(std::abs(back - playing) < 0.5, qPrintable(QStringLiteral("%1 dBFS recovered against %2 dBFS").arg(back).arg(playing)));
        QTRY_VERIFY_WITH_TIMEOUT(!cards().value(kCrashName).value(QStringLiteral("labels")).toStringList().contains(QStringLiteral("加载失败")),
                                 kChangeWaitMs);
        browser = openBrowser();
        QVERIFY(browser);
        QTRY_VERIFY_WITH_TIMEOUT(listedNames(browser).contains(kCrashName), kChangeWaitMs);
        QMetaObject::invokeMethod(browser, "close");
        QMetaObject::invokeMethod(editor, "close");
    }

    // On X: "打开原生界面" shows the editor bundle's view in a top-level window transient for the main
    // window, filled with the view's colour; "关闭并保存状态" closes it and saves the plug-in's state
    // (a gain set on its panel), which the next engine restores.
    void nativeEditorOpensOverTheWindowAndItsStateSurvivesARestart()
    {
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            QSKIP("the native editor needs the main window on X (the xvfb run)");
        const XDisplayView display;
        QVERIFY(display.valid());
        const xcb_window_t mainWindow = xcb_window_t(m_window->winId());
        const QString editorClass = QString::fromLatin1(gain::kEditorClassId);
        const QString id = addThroughBrowser(kEditorName, editorClass);
        QVERIFY2(!id.isEmpty(), qPrintable(statusOf(pluginEffect(editorClass))));
        QPointer<QQuickWindow> panel = editorOf(id);
        QVERIFY(panel);
        QQuickItem *slider = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((slider = qobject_cast<QQuickItem *>(windowItem(panel, QStringLiteral("pluginParameter_%1").arg(gain::kGain))))
                                     && slider->isEnabled() && slider->isVisible(),
                                 kChangeWaitMs);
        QVERIFY(QTest::qWaitForWindowExposed(panel));
        const QPointF point = slider->mapToScene(QPointF(slider->width() * 0.3, slider->height() / 2));
        QTest::mousePress(panel, Qt::LeftButton, {}, point.toPoint());
        QTest::mouseRelease(panel, Qt::LeftButton, {}, point.toPoint(), 20);
        const double set = slider->property("value").toDouble();
        QVERIFY2(set > 0.1 && set < 0.5, qPrintable(QString::number(set)));
        QTRY_COMPARE_WITH_TIMEOUT(text(panel, QStringLiteral("pluginParameterValue_%1").arg(gain::kGain)), QString::number(set, 'f', 3),
                                  kChangeWaitMs);
        // The window's own panels are transient for it too: the editor is the one that comes.
        const QList<xcb_window_t> panels = display.transientsOf(mainWindow);
        const auto editorWindows = [&] {
            QList<xcb_window_t> found = display.transientsOf(mainWindow);
            found.removeIf([&](xcb_window_t window) { return panels.contains(window); });
            return found;
        };

        QObject *open = windowItem(panel, QStringLiteral("pluginNativeOpen"));
        QVERIFY(open);
        QTRY_VERIFY_WITH_TIMEOUT(open->property("enabled").toBool(), kChangeWaitMs);
        QMetaObject::invokeMethod(open, "clicked");
        const auto editorOpen = [&] {
            return instance(id).value(QStringLiteral("nativeEditorState")).toMap().value(QStringLiteral("open")).toBool();
        };
        QObject *editorSet = m_window->findChild<QObject *>(QStringLiteral("effectEditorWindows"));
        QVERIFY(editorSet);
        connect(editorSet, SIGNAL(nativeNotice(QString)), this, SLOT(noteNotice(QString)));
        const bool opened = QTest::qWaitFor(editorOpen, kChangeWaitMs);
        QVERIFY2(opened, qPrintable(m_backend->property("error").toString() + QLatin1Char(' ') + m_notices.join(QLatin1Char('|')) + QLatin1Char(' ')
                                    + QString::fromUtf8(QJsonDocument::fromVariant(instance(id)).toJson(QJsonDocument::Compact))));
        QList<xcb_window_t> shown;
        QTRY_VERIFY_WITH_TIMEOUT((shown = editorWindows()).size() == 1 && display.viewable(shown.constFirst()),
                                 kChangeWaitMs);
        // The view's own fill, as the screen shows it: the screenshot is kept beside the test's home.
        QImage picture;
        int filled = 0;
        const bool painted = QTest::qWaitFor([&] {
            picture = display.image(shown.constFirst());
            filled = 0;
            for (int y = 0; y < picture.height(); ++y)
                for (int x = 0; x < picture.width(); ++x)
                    filled += (picture.pixel(x, y) & 0xFFFFFFu) == gain::kEditorColour;
            return !picture.isNull() && filled * 2 > picture.width() * picture.height();
        }, kChangeWaitMs);
        const QString screenshot = m_home.filePath(QStringLiteral("native-editor.png"));
        picture.save(screenshot);
        qInfo("the editor window %ux%d shows %d of %lld pixels in the view's colour (%s)", unsigned(picture.width()), picture.height(), filled,
              qint64(picture.width()) * picture.height(), qPrintable(screenshot));
        QVERIFY2(painted, qPrintable(screenshot));

        // The panel makes way for the native window; the chain's effect brings it back, and with it
        // the close button.
        QTRY_VERIFY_WITH_TIMEOUT(!panel || !panel->isVisible(), kChangeWaitMs);
        panel = editorOf(id);
        QVERIFY(panel);
        QObject *close = windowItem(panel, QStringLiteral("pluginNativeClose"));
        QVERIFY(close);
        QTRY_VERIFY_WITH_TIMEOUT(close->property("enabled").toBool(), kChangeWaitMs);
        const auto savedState = [&] {
            for (const QVariant &entry : micEffects())
                if (entry.toMap().value(QStringLiteral("id")) == id)
                    return entry.toMap().value(QStringLiteral("parameters")).toMap().value(QStringLiteral("state"));
            return QVariant();
        };
        // The gain the saved component state holds: u32 magic, then the gain as a little-endian double.
        const auto savedGain = [&] {
            const QByteArray component = QByteArray::fromBase64(
                QJsonDocument::fromJson(savedState().toString().toUtf8()).object().value(QStringLiteral("component")).toString().toLatin1());
            double value = -1;
            if (component.size() >= 12 && qFromLittleEndian<quint32>(component.constData()) == gain::kComponentStateMagic)
                value = qFromLittleEndian<double>(component.constData() + 4);
            return value;
        };
        QMetaObject::invokeMethod(close, "clicked");
        QTRY_VERIFY_WITH_TIMEOUT(!editorOpen() && editorWindows().isEmpty(), kEngineWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(std::abs(savedGain() - set) < 1e-9, kChangeWaitMs);
        const QVariant saved = savedState();
        QMetaObject::invokeMethod(panel, "close");

        // The next engine, on the same home.
        const qint64 oldEngine = m_enginePid;
        QVERIFY(m_backend->command(QStringLiteral("shutdown")) != 0);
        QTRY_VERIFY_WITH_TIMEOUT(processGone(oldEngine), kEngineWaitMs);
        m_engine.reset();
        m_backend.reset();
        m_window = nullptr;
        ServerWindow run;
        const QString notRunning = openServerWindow(run, kEnginePath, kEngineWaitMs, kStartAttempts);
        QVERIFY2(notRunning.isEmpty(), qPrintable(notRunning));
        m_backend = std::move(run.backend);
        m_engine = std::move(run.engine);
        m_window = run.window;
        m_enginePid = run.enginePid;
        QVERIFY(m_enginePid != oldEngine);
        QTRY_VERIFY_WITH_TIMEOUT(pluginEffect(editorClass) == id && ready(id), kEngineWaitMs);
        QCOMPARE(savedState(), saved);
        panel = editorOf(id);
        QVERIFY(panel);
        QTRY_VERIFY_WITH_TIMEOUT((slider = qobject_cast<QQuickItem *>(windowItem(panel, QStringLiteral("pluginParameter_%1").arg(gain::kGain))))
                                     && slider->isVisible(),
                                 kChangeWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(text(panel, QStringLiteral("pluginParameterValue_%1").arg(gain::kGain)), QString::number(set, 'f', 3),
                                  kChangeWaitMs);
        QVERIFY(std::abs(slider->property("value").toDouble() - set) < 1e-6);
        QMetaObject::invokeMethod(panel, "close");
    }

    void cleanupTestCase()
    {
        m_engine.reset();
        m_backend.reset();
        stopDesktopSoundServer(m_world, m_enginePid);
    }
};

} // namespace test_plugin_views_sound_server

QTEST_MAIN(test_plugin_views_sound_server::TestPluginViewsSoundServer)
#include "test_plugin_views_sound_server.moc"

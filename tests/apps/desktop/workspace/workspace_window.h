// The real main window over a real Backend, with the engine played by the test's peer: a sample
// session of three channels and three mixes with live meters, the state around it, and helpers to
// find items, call QML functions and take pictures of parts of the window.

#pragma once

#include "apps/desktop/shortcuts/hotkeys.h"
#include "apps/desktop/backend/backend.h"
#include "apps/desktop/backend/fake_engine_peer.h"
#include "apps/desktop/window_items.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJSValue>
#include <QJsonValue>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSettings>
#include <QTest>

#include <algorithm>

namespace workspace_window {

using zolv::desktop::Backend;

inline const QString kGeneration = QStringLiteral("1");

inline QJsonObject record(std::initializer_list<std::pair<QString, QJsonValue>> fields)
{
    QJsonObject object;
    for (const auto &[key, value] : fields)
        object.insert(key, value);
    return object;
}

inline QJsonArray pair(double left, double right) { return QJsonArray{left, right}; }

// Three channels, three mixes: active, muted and disabled sends; two groups with outputs.
inline QJsonObject threeByThree(bool withSend = false)
{
    QJsonArray sends{
        record({{"id", "send-mic-live"}, {"channelId", "channel-mic"}, {"mixId", "mix-live"}, {"enabled", true}, {"muted", false}, {"gainDb", -3.0}}),
        record({{"id", "send-mic-monitor"}, {"channelId", "channel-mic"}, {"mixId", "mix-monitor"}, {"enabled", true}, {"muted", true}}),
        record({{"id", "send-music-live"}, {"channelId", "channel-music"}, {"mixId", "mix-live"}, {"enabled", true}, {"muted", false}}),
        record({{"id", "send-game-capture"}, {"channelId", "channel-game"}, {"mixId", "mix-capture"}, {"enabled", false}, {"muted", false}}),
    };
    if (withSend)
        sends.append(record({{"id", "send-game-monitor"}, {"channelId", "channel-game"}, {"mixId", "mix-monitor"}, {"enabled", true}, {"muted", false}}));
    return record({
        {"sources", QJsonArray{record({{"id", "source-mic"}, {"name", "USB 麦克风"}, {"kind", "device"}, {"identity", "mic-a#channels=0,0"}, {"microphone", true}}),
                               record({{"id", "source-effects"}, {"name", "音效"}, {"kind", "effects"}, {"identity", "builtin:effects"}})}},
        {"channels", QJsonArray{record({{"id", "channel-mic"}, {"name", "麦克风"}, {"icon", "microphone"}, {"sourceIds", QJsonArray{"source-mic"}}}),
                                record({{"id", "channel-music"}, {"name", "音效"}, {"icon", "effects"}, {"sourceIds", QJsonArray{"source-effects"}}, {"gainDb", -6.0}}),
                                record({{"id", "channel-game"}, {"name", "游戏"}, {"icon", "custom:gamepad"}, {"sourceIds", QJsonArray{}}, {"muted", true}})}},
        {"sends", sends},
        {"mixes", QJsonArray{record({{"id", "mix-monitor"}, {"name", "监听"}, {"icon", "output"}}),
                             record({{"id", "mix-live"}, {"name", "直播"}, {"icon", "output"}}),
                             record({{"id", "mix-capture"}, {"name", "录制"}, {"icon", "capture"}, {"muted", true}})}},
    });
}

inline QJsonObject meters(double frame)
{
    return record({
        {"frame", frame},
        {"sources", record({{"source-mic", record({{"online", true}, {"peak", pair(0.5, 0.5)}})},
                            {"source-effects", record({{"online", true}, {"peak", pair(0.05, 0.08)}})}})},
        {"channels", record({{"channel-mic", record({{"available", true}, {"peak", pair(0.7, 0.7)}, {"rms", pair(0.25, 0.25)}})},
                             {"channel-music", record({{"available", true}, {"peak", pair(0.1, 0.12)}, {"rms", pair(0.03, 0.04)}})}})},
        {"sends", record({{"send-mic-live", record({{"peak", pair(0.6, 0.6)}, {"rms", pair(0.2, 0.2)}})},
                          {"send-music-live", record({{"peak", pair(0.9, 0.3)}, {"rms", pair(0.4, 0.1)}})}})},
        {"mixes", record({{"mix-live", record({{"peak", pair(0.95, 0.9)}, {"rms", pair(0.5, 0.45)}})},
                          {"mix-monitor", record({{"peak", pair(0.2, 0.2)}})}})},
    });
}

inline QJsonObject device(const QString &id, const QString &name, int channels)
{
    return record({{"id", id}, {"name", name}, {"roleKnown", true}, {"deviceRole", "headphones"}, {"supportsEngineFormat", true},
                   {"engineFormat", record({{"channels", channels}})}});
}

inline QJsonObject workspaceState(const QJsonObject &session, double meterFrame, const QJsonObject &extra = {})
{
    QJsonObject state = record({
        {"running", true},
        {"deviceDiscovery", record({{"ready", true}})},
        {"sessionCapabilities", record({{"available", true}, {"independentPreview", true}, {"outputBindings", true}, {"inputBindings", true}})},
        {"session", session},
        {"devices", record({{"inputs", QJsonArray{}}, {"outputs", QJsonArray{device("hp-a", "耳机", 2), device("five", "五声道", 5)}}})},
        {"sessionBindings", QJsonArray{record({{"id", "bind-hp"}, {"mixId", "mix-monitor"}, {"endpointId", "hp-a"}, {"left", 0}, {"right", 1}, {"online", true}}),
                                       record({{"id", "bind-five"}, {"mixId", "mix-live"}, {"endpointId", "five"}, {"left", 2}, {"right", 3}, {"online", false}})}},
        {"startupRouting", record({{"valid", true}, {"initialized", true}, {"ready", true}, {"revision", 4}, {"monitor", "hp-a"}})},
        {"previewSelection", record({{"followsMonitor", true}, {"mixId", "mix-monitor"}, {"online", true}, {"muted", false}})},
        {"sessionMeters", meters(meterFrame)},
        {"audioIo", record({{"running", true}, {"sessionRoutingReady", true},
                            {"nativeSafety", record({{"session", kGeneration}, {"active", true}, {"healthy", true}, {"admissionOpen", true},
                                                     {"acknowledgedUserPanic", false}, {"appliedSequence", "3"}})}})},
    });
    for (auto member = extra.begin(); member != extra.end(); ++member)
        state.insert(member.key(), member.value());
    return state;
}

inline QJsonObject runningSafety()
{
    QJsonObject safety = FakeEnginePeer::stoppedSafety();
    safety.insert(QStringLiteral("startupDeclarationReady"), true);
    safety.insert(QStringLiteral("generation"), kGeneration);
    safety.insert(QStringLiteral("gateToken"), kGeneration);
    safety.insert(QStringLiteral("effectiveSilent"), false);
    safety.insert(QStringLiteral("reasons"), QJsonArray());
    safety.insert(QStringLiteral("lifecycle"), QStringLiteral("running"));
    return safety;
}

// The real main window on the given Backend (and shortcut object, when there is one), without its
// automatic audio start: each test decides when audio starts. Null when it did not load.
inline QQuickWindow *loadMainWindow(QQmlApplicationEngine &engine, QObject *backend, QObject *hotkeys = nullptr)
{
    engine.rootContext()->setContextProperty(QStringLiteral("backend"), backend);
    if (hotkeys)
        engine.rootContext()->setContextProperty(QStringLiteral("hotkeys"), hotkeys);
    engine.rootContext()->setContextProperty(QStringLiteral("systemTrayAvailable"), false);
    engine.load(QUrl(QStringLiteral("qrc:/ui/Main.qml")));
    auto *window = engine.rootObjects().isEmpty() ? nullptr : qobject_cast<QQuickWindow *>(engine.rootObjects().constFirst());
    if (window)
        window->setProperty("autoStartEnabled", false);
    return window;
}


// A QML function with as many arguments as it takes; JavaScript values come back as plain variants.
template <typename... Arguments>
QVariant callQml(QObject *object, const char *method, const Arguments &...arguments)
{
    QVariant result;
    QMetaObject::invokeMethod(object, method, Q_RETURN_ARG(QVariant, result), Q_ARG(QVariant, QVariant(arguments))...);
    return result.canConvert<QJSValue>() ? result.value<QJSValue>().toVariant() : result;
}

// The main window in the classic skin on a Backend connected to the test's engine peer.
struct WorkspaceWindow
{
    Backend backend;
    zolv::desktop::Hotkeys hotkeys{false};
    QQmlApplicationEngine engine;
    QQuickWindow *window = nullptr;
    FakeEnginePeer peer;
    double revision = 0;
    double meterFrame = 0;
    // State members laid over the sample state on every push.
    QJsonObject stateExtra;
    // The session of the last push.
    QJsonObject pushedSession;

    // With `effectShortcuts`, the window's own sound keys as the program's start-up hands them over.
    explicit WorkspaceWindow(QObject *effectShortcuts = nullptr)
    {
        QSettings().setValue(QStringLiteral("Workspace/startupWorkspaceSkin"), QStringLiteral("classic"));
        if (effectShortcuts)
            engine.rootContext()->setContextProperty(QStringLiteral("effectShortcuts"), effectShortcuts);
        if (!(window = loadMainWindow(engine, &backend, &hotkeys)))
            return;
        window->resize(1280, 720);
        window->show();
    }

    bool connect(const QJsonObject &session)
    {
        if (!window || !peer.listen(backend.engineSocketName()))
            return false;
        backend.connectToEngine(false);
        if (!peer.accept())
            return false;
        push(session);
        return QTest::qWaitFor([this] { return backend.stateReady() && backend.audioMutationsEnabled(); }, FakeEnginePeer::kConnectWaitMs);
    }
    void push(const QJsonObject &session)
    {
        pushedSession = session;
        peer.pushState(++revision, FakeEnginePeer::stateDocument(runningSafety(), workspaceState(session, ++meterFrame, stateExtra)));
    }

    QObject *item(const QString &name) const { return windowItem(window, name); }
    template <typename... Arguments>
    QVariant call(const QString &object, const char *method, const Arguments &...arguments) const
    {
        return callQml(item(object), method, arguments...);
    }
    // A dialog that is made on its first opening is not there before it.
    bool opened(const QString &dialog) const
    {
        const QObject *found = item(dialog);
        return found && found->property("opened").toBool();
    }
    void click(const QString &name) const { QMetaObject::invokeMethod(item(name), "clicked"); }
    // A popup alone, so that a change inside it weighs more than against the whole window.
    QImage popupShot(const QString &name) const
    {
        QObject *dialog = item(name);
        QTest::qWaitFor([dialog] { return glyphsDrawn(popupItem(dialog)); });
        const QRect area(qRound(dialog->property("x").toReal()), qRound(dialog->property("y").toReal()),
                         qRound(dialog->property("width").toReal()), qRound(dialog->property("height").toReal()));
        return window->grabWindow().copy(area);
    }
    QStringList channelOrder() const
    {
        QStringList ids;
        for (const QVariant &channel : item(QStringLiteral("routingController"))->property("channels").value<QJSValue>().toVariant().toList())
            ids.append(channel.toMap().value(QStringLiteral("id")).toString());
        return ids;
    }
    // Every shown glyph under the item has painted its outline (glyphs paint on a later frame).
    static bool glyphsDrawn(const QQuickItem *under)
    {
        const QVariant drawn = under->property("drawn");
        if (under->isVisible() && drawn.isValid() && !drawn.toBool())
            return false;
        const QList<QQuickItem *> children = under->childItems();
        return std::all_of(children.begin(), children.end(), [](const QQuickItem *child) { return glyphsDrawn(child); });
    }
    static QQuickItem *popupItem(QObject *popup) { return popup->property("background").value<QQuickItem *>()->parentItem(); }
    // One item alone, so that a change inside it weighs more than against the whole window.
    QImage itemShot(QQuickItem *shown) const
    {
        QTest::qWaitFor([shown] { return glyphsDrawn(shown); });
        return window->grabWindow().copy(shown->mapRectToScene(QRectF(0, 0, shown->width(), shown->height())).toRect());
    }
    QImage matrixShot() const { return itemShot(qobject_cast<QQuickItem *>(item(QStringLiteral("routeMatrix")))); }
};

} // namespace workspace_window

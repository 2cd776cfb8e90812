// Helpers of the workspace tests that run the real engine program over a simulated world: endpoint
// records of the world file, their inventory ids, QML calls that return plain variants, and copies
// of a system program that stand for players of their own.

#pragma once

#include <QFile>
#include <QJsonDocument>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickWindow>
#include <QJSValue>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QVariant>

namespace engine_world {

inline QJsonObject endpoint(const QString &id, const QString &name, bool capture, int channels)
{
    return QJsonObject{{QStringLiteral("id"), id},
                       {QStringLiteral("name"), name},
                       {QStringLiteral("flow"), capture ? QStringLiteral("capture") : QStringLiteral("render")},
                       {QStringLiteral("mixFormat"), QJsonObject{{QStringLiteral("rate"), 48000}, {QStringLiteral("channels"), channels}}}};
}

// The inventory id of a simulated endpoint.
inline QString worldId(const char *id) { return QString::fromLatin1(QByteArray(id).toBase64()); }

// A QML function of `object` called with up to four arguments.
inline QVariant call(QObject *object, const char *method, const QVariantList &arguments = {})
{
    QVariant result;
    QVariant a[4];
    for (qsizetype i = 0; i < arguments.size() && i < 4; ++i)
        a[i] = arguments.at(i);
    const auto arg = [&a](int i) { return Q_ARG(QVariant, a[i]); };
    bool ok = false;
    switch (arguments.size()) {
    case 0: ok = QMetaObject::invokeMethod(object, method, Q_RETURN_ARG(QVariant, result)); break;
    case 1: ok = QMetaObject::invokeMethod(object, method, Q_RETURN_ARG(QVariant, result), arg(0)); break;
    case 2: ok = QMetaObject::invokeMethod(object, method, Q_RETURN_ARG(QVariant, result), arg(0), arg(1)); break;
    case 3: ok = QMetaObject::invokeMethod(object, method, Q_RETURN_ARG(QVariant, result), arg(0), arg(1), arg(2)); break;
    default: ok = QMetaObject::invokeMethod(object, method, Q_RETURN_ARG(QVariant, result), arg(0), arg(1), arg(2), arg(3));
    }
    if (!ok)
        qWarning("cannot call %s", method);
    return result.canConvert<QJSValue>() ? result.value<QJSValue>().toVariant() : result;
}

inline QVariant jsProperty(QObject *object, const char *name)
{
    const QVariant value = object->property(name);
    return value.canConvert<QJSValue>() ? value.value<QJSValue>().toVariant() : value;
}

// A copy of a system program under a name of its own, so that each player has its own identity.
inline bool copyProgram(const QString &from, const QString &to)
{
    return QFile::copy(from, to) && QFile::setPermissions(to, QFile::permissions(to) | QFileDevice::ExeOwner);
}

// Writes the simulated world into `path` and names it to the engines started from now on.
inline bool useWorld(const QString &path, const QJsonObject &world)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(QJsonDocument(world).toJson()) <= 0)
        return false;
    file.close();
    qputenv("ZOLV_AUDIO_WORLD", QFile::encodeName(file.fileName()));
    return true;
}

// The program's main window over `backend`, loaded into `engine`, without its automatic start; null
// when it does not load.
inline QQuickWindow *loadMainWindow(QQmlApplicationEngine &engine, QObject *backend)
{
    engine.rootContext()->setContextProperty(QStringLiteral("backend"), backend);
    engine.rootContext()->setContextProperty(QStringLiteral("systemTrayAvailable"), false);
    engine.load(QUrl(QStringLiteral("qrc:/ui/Main.qml")));
    if (engine.rootObjects().isEmpty())
        return nullptr;
    auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().constFirst());
    if (window)
        window->setProperty("autoStartEnabled", false);
    return window;
}

} // namespace engine_world

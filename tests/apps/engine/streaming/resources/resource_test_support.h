#pragma once

// Shared by the resource service's tests: synthetic trusted entries, files with their independent
// digests (sha256sum), and waiting for an operation's end.

#include "apps/engine/streaming/resources/resource_service.h"

#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTest>

namespace resource_test {

inline QByteArray randomBytes(qint64 size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    for (char &byte : bytes)
        byte = char(generator.bounded(256));
    return bytes;
}

inline bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

inline QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The digest as coreutils computes it, not as the service does.
inline QByteArray sha256sumOf(const QString &path)
{
    QProcess process;
    process.start(QStringLiteral("sha256sum"), {path});
    if (!process.waitForFinished(60000) || process.exitCode() != 0)
        return QByteArray();
    return process.readAllStandardOutput().left(64);
}

inline TrustedResource entry(const QString &id, const QByteArray &sha256, qint64 bytes, QStringList mirrors = {})
{
    TrustedResource resource;
    resource.id = id;
    resource.version = QStringLiteral("1.0");
    resource.kind = QStringLiteral("model");
    resource.mirrors = std::move(mirrors);
    resource.sha256 = sha256;
    resource.bytes = bytes;
    resource.license = QStringLiteral("CC0-1.0");
    return resource;
}

inline QJsonObject resourceStatus(const ResourceService &service, const QString &id)
{
    for (const QJsonValue &value : service.status().value(QStringLiteral("resources")).toArray()) {
        if (value.toObject().value(QStringLiteral("id")) == QJsonValue(id))
            return value.toObject();
    }
    return {};
}

// Waits for the end of the start-up scan (it ends with `changed`, delivered through the event loop).
inline bool scanEnded(ResourceService &service)
{
    const auto idle = [&] { return service.status().value(QStringLiteral("busy")) == QJsonValue(false); };
    if (idle())
        return true;
    QSignalSpy changes(&service, &ResourceService::changed);
    return changes.wait(10000) && idle();
}

// The arguments of the next `finished` of the service (id, success, error), or none within 30 s.
class FinishedWatch
{
public:
    explicit FinishedWatch(ResourceService &service)
        : m_spy(&service, &ResourceService::finished)
    {
    }
    QList<QVariant> next()
    {
        if (m_spy.isEmpty() && !m_spy.wait(30000))
            return {};
        return m_spy.takeFirst();
    }
    QString nextError() { const QList<QVariant> arguments = next(); return arguments.isEmpty() ? QStringLiteral("<none>") : arguments.at(2).toString(); }
    qsizetype pending() const { return m_spy.size(); }

private:
    QSignalSpy m_spy;
};

} // namespace resource_test

#pragma once

#include <QByteArray>
#include <QString>

namespace zolv::engine {

// Where a remembered OBS password lives, one per port of 127.0.0.1. Nothing here removes one.
class ObsPasswordStore
{
public:
    virtual ~ObsPasswordStore() = default;
    // True when the store answered; a password that is not stored leaves `password` as it was.
    virtual bool read(int port, QByteArray &password, QString &error) = 0;
    virtual bool write(int port, const QByteArray &password, QString &error) = 0;
};

// The name under which the password of a port is kept.
QString obsPasswordTarget(int port);

} // namespace zolv::engine

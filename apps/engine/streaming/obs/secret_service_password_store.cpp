// The Secret Service client behind the OBS password store: a "plain" session (the bus is the user's
// own), a search by the port's target attribute, and an item made or replaced in the default
// collection.

#include "apps/engine/streaming/obs/secret_service_password_store.h"

#include "apps/engine/streaming/obs/obs_connection.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QMap>

#include <optional>

namespace {

// A secret as the Secret Service carries it: (oayays).
struct SecretValue
{
    // The session the secret is passed through; the service needs its path to know how the value
    // is encoded.
    QDBusObjectPath session;
    // Stays empty in a "plain" session, which has no cipher parameters to carry.
    QByteArray parameters;
    QByteArray value;
    QString contentType;
};

// The order of the fields is the wire format: object path, two byte arrays, string. It must stay
// the same as in the reading operator below, or the service rejects the argument.
QDBusArgument &operator<<(QDBusArgument &argument, const SecretValue &secret)
{
    argument.beginStructure();
    argument << secret.session << secret.parameters << secret.value << secret.contentType;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, SecretValue &secret)
{
    argument.beginStructure();
    argument >> secret.session >> secret.parameters >> secret.value >> secret.contentType;
    argument.endStructure();
    return argument;
}

using SecretMap = QMap<QDBusObjectPath, SecretValue>;

} // namespace

// Both declarations stand at global scope, as the macro requires, and before the first
// QVariant::fromValue or qdbus_cast that uses these types.
Q_DECLARE_METATYPE(SecretValue)
Q_DECLARE_METATYPE(SecretMap)

namespace zolv::engine {

namespace {

const QString kService = QStringLiteral("org.freedesktop.secrets");
const QString kServicePath = QStringLiteral("/org/freedesktop/secrets");
const QString kServiceInterface = QStringLiteral("org.freedesktop.Secret.Service");

// Covers a service that is not there as well as a bus that could not be joined. Only read() treats
// these as "nothing stored"; write() reports them as failures, since the password was not kept.
bool isServiceMissing(const QDBusMessage &reply)
{
    return reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown")
           || reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner")
           || reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.Disconnected");
}

class SecretServicePasswordStore final : public ObsPasswordStore
{
public:
    explicit SecretServicePasswordStore(std::optional<QDBusConnection> bus)
        : m_bus(std::move(bus))
    {
        // Qt D-Bus can marshal the secret and the map of secrets only once they are registered, so
        // this comes before any call.
        qDBusRegisterMetaType<SecretValue>();
        qDBusRegisterMetaType<SecretMap>();
    }

    // True means the lookup did not fail, not that a password was found: when nothing is stored,
    // password is left as the caller passed it. error is set only along with false.
    bool read(int port, QByteArray &password, QString &error) override
    {
        const QString failure = QStringLiteral("系统密钥环读取失败：%1");
        QDBusMessage reply = call(kServicePath, kServiceInterface, QStringLiteral("SearchItems"),
                                  {QVariant::fromValue(attributes(port))});
        if (reply.type() == QDBusMessage::ErrorMessage) {
            if (isServiceMissing(reply))
                return true;
            error = failure.arg(reply.errorName());
            return false;
        }
        // SearchItems answers with two lists, unlocked items first and locked ones second. Only
        // the first is read, so an item in a locked collection counts as not stored.
        const QList<QDBusObjectPath> unlocked = qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().value(0));
        if (unlocked.isEmpty())
            return true;
        // A session is opened only once there is an item to fetch, so a lookup that finds nothing
        // costs a single call.
        QDBusObjectPath session;
        if (!openSession(session, reply)) {
            error = failure.arg(reply.errorName());
            return false;
        }
        reply = call(kServicePath, kServiceInterface, QStringLiteral("GetSecrets"),
                     {QVariant::fromValue(QList<QDBusObjectPath>{unlocked.first()}), QVariant::fromValue(session)});
        // Closed before the reply is examined, so that the failing path does not leave the session
        // open.
        closeSession(session);
        if (reply.type() == QDBusMessage::ErrorMessage) {
            error = failure.arg(reply.errorName());
            return false;
        }
        // The map is keyed by item path and one item was asked for, so the loop takes the first
        // entry and stops. An empty map leaves password untouched and still returns true.
        SecretMap secrets = qdbus_cast<SecretMap>(reply.arguments().value(0));
        for (SecretValue &secret : secrets) {
            password = secret.value;
            wipeBytes(secret.value);
            break;
        }
        return true;
    }

    bool write(int port, const QByteArray &password, QString &error) override
    {
        const QString failure = QStringLiteral("系统密钥环保存失败：%1");
        QDBusMessage reply;
        QDBusObjectPath session;
        // The session comes first because the secret sent below has to name it.
        if (!openSession(session, reply)) {
            error = failure.arg(reply.errorName());
            return false;
        }
        reply = call(kServicePath, kServiceInterface, QStringLiteral("ReadAlias"), {QStringLiteral("default")});
        // The alias path serves when ReadAlias fails or answers "/", which is how the service says
        // that no collection has the alias. Otherwise the collection's real path replaces it.
        QString collection = QStringLiteral("/org/freedesktop/secrets/aliases/default");
        if (reply.type() == QDBusMessage::ReplyMessage) {
            const QString path = qdbus_cast<QDBusObjectPath>(reply.arguments().value(0)).path();
            if (!path.isEmpty() && path != QLatin1String("/"))
                collection = path;
        }
        // The attributes are the ones read() searches by; if the two differed, a saved password
        // would never be found again.
        const QVariantMap properties{
            {QStringLiteral("org.freedesktop.Secret.Item.Label"), QStringLiteral("Zolv OBS password (127.0.0.1:%1)").arg(port)},
            {QStringLiteral("org.freedesktop.Secret.Item.Attributes"), QVariant::fromValue(attributes(port))}};
        SecretValue secret{session, QByteArray(), password, QStringLiteral("text/plain")};
        // The final true asks the service to replace an item with the same attributes, so saving
        // twice for one port leaves one item rather than two.
        reply = call(collection, QStringLiteral("org.freedesktop.Secret.Collection"), QStringLiteral("CreateItem"),
                     {QVariant::fromValue(properties), QVariant::fromValue(secret), true});
        wipeBytes(secret.value);
        closeSession(session);
        if (reply.type() == QDBusMessage::ErrorMessage) {
            error = failure.arg(reply.errorName());
            return false;
        }
        return true;
    }

private:
    static QMap<QString, QString> attributes(int port)
    {
        return {{QStringLiteral("target"), obsPasswordTarget(port)}};
    }

    // Blocks the calling thread without running its event loop. read() and write() each make up to
    // three such calls in a row, so the 5 seconds can add up to about 15.
    QDBusMessage call(const QString &path, const QString &interface, const QString &method, const QVariantList &arguments)
    {
        QDBusMessage message = QDBusMessage::createMethodCall(kService, path, interface, method);
        message.setArguments(arguments);
        // A keyring that asks the user to unlock may take a while; nothing waits longer than this.
        return bus().call(message, QDBus::Block, 5000);
    }

    bool openSession(QDBusObjectPath &session, QDBusMessage &reply)
    {
        // The algorithm's input is a variant even for "plain", where it is an empty string. The
        // reply holds the algorithm's output at index 0 and the session path at index 1.
        reply = call(kServicePath, kServiceInterface, QStringLiteral("OpenSession"),
                     {QStringLiteral("plain"), QVariant::fromValue(QDBusVariant(QString()))});
        if (reply.type() == QDBusMessage::ErrorMessage)
            return false;
        session = qdbus_cast<QDBusObjectPath>(reply.arguments().value(1));
        return true;
    }

    void closeSession(const QDBusObjectPath &session)
    {
        QDBusMessage message = QDBusMessage::createMethodCall(kService, session.path(),
                                                              QStringLiteral("org.freedesktop.Secret.Session"),
                                                              QStringLiteral("Close"));
        // Sent without waiting: the result of the call is already in hand, and a failed close
        // would change nothing for the caller.
        bus().call(message, QDBus::NoBlock);
    }

    // The session bus is joined at the first use: an engine whose user never asks for a remembered
    // password never connects to it.
    QDBusConnection &bus()
    {
        // sessionBus() returns a connection object even when the bus cannot be reached. Calls on
        // it then answer with the Disconnected error, which isServiceMissing() recognises.
        if (!m_bus)
            m_bus = QDBusConnection::sessionBus();
        return *m_bus;
    }

    // Empty until bus() first runs, unless the factory was given a connection.
    std::optional<QDBusConnection> m_bus;
};

} // namespace

QString obsPasswordTarget(int port)
{
    return QStringLiteral("Zolv/OBS/127.0.0.1:%1").arg(port);
}

std::unique_ptr<ObsPasswordStore> makeSecretServicePasswordStore()
{
    return std::make_unique<SecretServicePasswordStore>(std::nullopt);
}

std::unique_ptr<ObsPasswordStore> makeSecretServicePasswordStore(const QDBusConnection &bus)
{
    return std::make_unique<SecretServicePasswordStore>(bus);
}

} // namespace zolv::engine

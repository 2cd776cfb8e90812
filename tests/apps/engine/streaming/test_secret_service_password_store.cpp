// The OBS password store against a scripted Secret Service on a private message bus: the item a
// write leaves (its target attribute, the secret in a "plain" session), the read of it, nothing on
// the bus read as nothing stored, and the errors of each call named by their D-Bus error.

#include "apps/engine/streaming/obs/secret_service_password_store.h"
#include "fixtures/private_message_bus.h"
#include "fixtures/test_services.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QMutex>
#include <QTest>
#include <QThread>

namespace test_secret_service_password_store {

// Plays the Secret Service on a private bus and runs the password store against it. A
// ServiceThread exports the service and its collection, whose slots keep items in a Keyring that
// the test inspects and scripts under its lock. The store's calls travel over a separate client
// connection, so they block the test thread while the service thread answers. A test therefore
// waits for the service name to appear before calling the store, and must not hold the lock during
// such a call.
struct Secret
{
    QDBusObjectPath session;
    QByteArray parameters;
    QByteArray value;
    QString contentType;
};

} // namespace test_secret_service_password_store

using test_secret_service_password_store::Secret;
using Attributes = QMap<QString, QString>;
using SecretsByItem = QMap<QDBusObjectPath, Secret>;

// Writes the four members as one D-Bus structure with the signature (oayays). The order is the
// wire format, so it must stay the same as in the reading operator below.
QDBusArgument &operator<<(QDBusArgument &argument, const Secret &secret)
{
    argument.beginStructure();
    argument << secret.session << secret.parameters << secret.value << secret.contentType;
    argument.endStructure();
    return argument;
}

// Reads the members in the order in which the writing operator puts them.
const QDBusArgument &operator>>(const QDBusArgument &argument, Secret &secret)
{
    argument.beginStructure();
    argument >> secret.session >> secret.parameters >> secret.value >> secret.contentType;
    argument.endStructure();
    return argument;
}

// The macro specialises a Qt template and has to stand at global scope, which is why the test's
// namespace is closed above and reopened below. The map goes through an alias because the comma in
// its type would split the macro's argument.
Q_DECLARE_METATYPE(Secret)
Q_DECLARE_METATYPE(SecretsByItem)

namespace test_secret_service_password_store {

const QString kCollection = QStringLiteral("/org/freedesktop/secrets/collection/login");

// What the scripted service holds and how it fails; shared with the test thread under a lock.
struct Keyring
{
    // Slots on the service thread and checks on the test thread both use the fields below, so each
    // side takes this first.
    QMutex lock;
    QMap<QString, Secret> items;      // item path → secret
    QMap<QString, Attributes> labels; // item path → attributes
    QStringList algorithms;
    QString failing; // the method that answers with an error
};

class ScriptedSecretService : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Secret.Service")

public:
    explicit ScriptedSecretService(Keyring &keyring)
        : m_keyring(keyring)
    {
    }

public slots:
    // The return value is the first D-Bus output and the reference parameter the second. The
    // algorithm is recorded before the scripted refusal, so refused attempts are listed too.
    QDBusVariant OpenSession(const QString &algorithm, const QDBusVariant &, QDBusObjectPath &session)
    {
        QMutexLocker locked(&m_keyring.lock);
        m_keyring.algorithms.append(algorithm);
        if (refuse("OpenSession"))
            return QDBusVariant(QString());
        session = QDBusObjectPath(QStringLiteral("/org/freedesktop/secrets/session/s1"));
        return QDBusVariant(QString());
    }

    // An item matches when its whole attribute map equals the query, not when it merely contains
    // it. The locked list is emptied, so matches are reported as unlocked.
    QList<QDBusObjectPath> SearchItems(const QMap<QString, QString> &attributes, QList<QDBusObjectPath> &locked)
    {
        QMutexLocker held(&m_keyring.lock);
        locked.clear();
        QList<QDBusObjectPath> found;
        // Once an error reply is sent, Qt ignores the slot's return value and outputs; what is
        // returned here does not reach the caller.
        if (refuse("SearchItems"))
            return found;
        for (auto it = m_keyring.labels.cbegin(); it != m_keyring.labels.cend(); ++it) {
            if (it.value() == attributes)
                found.append(QDBusObjectPath(it.key()));
        }
        return found;
    }

    QMap<QDBusObjectPath, Secret> GetSecrets(const QList<QDBusObjectPath> &items, const QDBusObjectPath &)
    {
        QMutexLocker held(&m_keyring.lock);
        SecretsByItem secrets;
        if (refuse("GetSecrets"))
            return secrets;
        for (const QDBusObjectPath &item : items)
            secrets.insert(item, m_keyring.items.value(item.path()));
        return secrets;
    }

    // Whatever alias is asked for, the answer is the one collection. It touches nothing in the
    // keyring and so takes no lock.
    QDBusObjectPath ReadAlias(const QString &)
    {
        return QDBusObjectPath(kCollection);
    }

protected:
    // The caller must already hold the keyring's lock; taking it again here would deadlock, as
    // QMutex is not recursive. With failing set to "GetSecrets", that slot answers
    // org.example.Keyring.GetSecretsFailed and the others work as usual.
    bool refuse(const char *method)
    {
        if (m_keyring.failing != QLatin1String(method))
            return false;
        sendErrorReply(QStringLiteral("org.example.Keyring.%1Failed").arg(QLatin1String(method)), QStringLiteral("scripted"));
        return true;
    }

    Keyring &m_keyring;
};

// A separate object because CreateItem belongs to another interface at another path. Both objects
// work on the same Keyring, so an item created here is found by SearchItems.
class ScriptedCollection : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Secret.Collection")

public:
    explicit ScriptedCollection(Keyring &keyring)
        : m_keyring(keyring)
    {
    }

public slots:
    QDBusObjectPath CreateItem(const QVariantMap &properties, const Secret &secret, bool replace, QDBusObjectPath &prompt)
    {
        QMutexLocker held(&m_keyring.lock);
        // In the Secret Service protocol the path "/" stands for no prompt, so the caller has
        // nothing to wait for.
        prompt = QDBusObjectPath(QStringLiteral("/"));
        if (m_keyring.failing == QLatin1String("CreateItem")) {
            sendErrorReply(QStringLiteral("org.example.Keyring.CreateItemFailed"), QStringLiteral("scripted"));
            return QDBusObjectPath(QStringLiteral("/"));
        }
        // The attributes arrive as a map nested in a variant, which Qt leaves as an undecoded
        // QDBusArgument; qdbus_cast unpacks it.
        const Attributes attributes =
            qdbus_cast<Attributes>(properties.value(QStringLiteral("org.freedesktop.Secret.Item.Attributes")));
        QString path;
        // With replace unset the loop does not run, the path stays empty and a new item is made.
        // With it set, an item with equal attributes gives its path, and the inserts below
        // overwrite it.
        for (auto it = m_keyring.labels.cbegin(); it != m_keyring.labels.cend() && replace; ++it) {
            if (it.value() == attributes)
                path = it.key();
        }
        // Items are not removed, so the count plus one is an unused number: the first item is
        // item1, the next new one item2.
        if (path.isEmpty())
            path = kCollection + QStringLiteral("/item%1").arg(m_keyring.items.size() + 1);
        m_keyring.items.insert(path, secret);
        m_keyring.labels.insert(path, attributes);
        return QDBusObjectPath(path);
    }

private:
    Keyring &m_keyring;
};

// The scripted service on a thread of its own, so that the store's blocking calls are answered.
class ServiceThread : public QThread
{
public:
    ServiceThread(QString address, Keyring &keyring)
        : m_address(std::move(address)), m_keyring(keyring)
    {
    }

    // Ends the event loop and joins the thread, also when a failed check leaves the test early.
    // The Keyring has to be declared before this object so that it outlives the thread using it.
    ~ServiceThread() override
    {
        quit();
        wait();
    }

    bool ready = false;

protected:
    void run() override
    {
        {
            // The connection and both objects are created inside run(), so they belong to this
            // thread and their slots are called from its event loop.
            QDBusConnection bus = QDBusConnection::connectToBus(m_address, QStringLiteral("scripted-secrets"));
            ScriptedSecretService service(m_keyring);
            ScriptedCollection collection(m_keyring);
            // The name is registered last: a client that sees it on the bus finds both objects
            // already in place.
            ready = bus.registerObject(QStringLiteral("/org/freedesktop/secrets"), &service, QDBusConnection::ExportAllSlots)
                    && bus.registerObject(kCollection, &collection, QDBusConnection::ExportAllSlots)
                    && bus.registerService(QStringLiteral("org.freedesktop.secrets"));
            exec();
            bus.unregisterService(QStringLiteral("org.freedesktop.secrets"));
        }
        // Done after the inner block, when the objects and the local connection handle are gone.
        // Connections are kept by name, so without this the next ServiceThread would be handed the
        // old one.
        QDBusConnection::disconnectFromBus(QStringLiteral("scripted-secrets"));
    }

private:
    QString m_address;
    Keyring &m_keyring;
};

class TestSecretServicePasswordStore : public QObject
{
    Q_OBJECT

private:
    fixture::PrivateMessageBus m_bus;

    // Repeated calls return the same connection, since connectToBus looks the name up before
    // opening a new one.
    QDBusConnection client() { return QDBusConnection::connectToBus(m_bus.address, QStringLiteral("store-client")); }

private slots:
    void initTestCase()
    {
        // The service's slots are matched by the registered types of their parameters.
        qRegisterMetaType<QDBusVariant>();
        qRegisterMetaType<QDBusObjectPath>();
        qDBusRegisterMetaType<QList<QDBusObjectPath>>();
        qDBusRegisterMetaType<Attributes>();
        qDBusRegisterMetaType<Secret>();
        qDBusRegisterMetaType<SecretsByItem>();
        QString why;
        if (!m_bus.start(why))
            ZOLV_SKIP_WITHOUT_SERVICE(why);
        QVERIFY(client().isConnected());
    }

    void withoutAServiceNothingIsStored()
    {
        const auto store = zolv::engine::makeSecretServicePasswordStore(client());
        QByteArray password;
        QString error;
        QVERIFY(store->read(4455, password, error));
        QVERIFY(password.isEmpty());
        // Unlike the read, a write with no service fails, and its message ends in the D-Bus error
        // name.
        QVERIFY(!store->write(4455, "pw", error));
        QCOMPARE(error, QStringLiteral("系统密钥环保存失败：org.freedesktop.DBus.Error.ServiceUnknown"));
    }

    void aWrittenPasswordIsReadBackByItsPort()
    {
        Keyring keyring;
        ServiceThread service(m_bus.address, keyring);
        service.start();
        // The service registers from its own thread, at a moment the test cannot know; a write
        // before that would fail as in the test above.
        QVERIFY(QTest::qWaitFor([&] { return client().interface()->isServiceRegistered(QStringLiteral("org.freedesktop.secrets")).value(); }, 5000));
        const auto store = zolv::engine::makeSecretServicePasswordStore(client());
        QString error;
        QVERIFY2(store->write(4455, "pässwörd", error), qPrintable(error));
        // The same port gives the same attributes, so this replaces the first value instead of
        // adding an item.
        QVERIFY2(store->write(4455, "second", error), qPrintable(error));
        QVERIFY2(store->write(4460, "other", error), qPrintable(error));
        {
            // The lock is held for this block alone. The read below needs SearchItems and
            // GetSecrets, which wait for it on the service thread.
            QMutexLocker held(&keyring.lock);
            // Three writes to two ports leave two items. QMap sorts by path, so first() is item1,
            // the one for port 4455.
            QCOMPARE(keyring.items.size(), 2);
            QCOMPARE(keyring.labels.first(), (Attributes{{"target", "Zolv/OBS/127.0.0.1:4455"}}));
            QCOMPARE(keyring.items.first().value, QByteArray("second"));
            QCOMPARE(keyring.items.first().parameters, QByteArray());
            QCOMPARE(keyring.items.first().session.path(), QStringLiteral("/org/freedesktop/secrets/session/s1"));
            QVERIFY(!keyring.algorithms.isEmpty());
            for (const QString &algorithm : keyring.algorithms)
                QCOMPARE(algorithm, QStringLiteral("plain"));
        }
        QByteArray password;
        QVERIFY2(store->read(4455, password, error), qPrintable(error));
        QCOMPARE(password, QByteArray("second"));
        password.clear();
        // A port that was not written reads as success with an empty password; clearing the
        // variable first keeps the earlier value from hiding that.
        QVERIFY(store->read(4470, password, error));
        QVERIFY(password.isEmpty());
        service.quit();
        service.wait();
    }

    // OpenSession has two rows because both reading and writing open a session; the message's
    // opening words tell which of them failed.
    void eachFailingCallIsNamed_data()
    {
        QTest::addColumn<QString>("failing");
        QTest::addColumn<bool>("reading");
        QTest::addColumn<QString>("error");
        QTest::newRow("search") << "SearchItems" << true << QStringLiteral("系统密钥环读取失败：org.example.Keyring.SearchItemsFailed");
        QTest::newRow("session for a read") << "OpenSession" << true << QStringLiteral("系统密钥环读取失败：org.example.Keyring.OpenSessionFailed");
        QTest::newRow("secrets") << "GetSecrets" << true << QStringLiteral("系统密钥环读取失败：org.example.Keyring.GetSecretsFailed");
        QTest::newRow("session for a write") << "OpenSession" << false << QStringLiteral("系统密钥环保存失败：org.example.Keyring.OpenSessionFailed");
        QTest::newRow("item") << "CreateItem" << false << QStringLiteral("系统密钥环保存失败：org.example.Keyring.CreateItemFailed");
    }

    void eachFailingCallIsNamed()
    {
        QFETCH(QString, failing);
        QFETCH(bool, reading);
        QFETCH(QString, error);
        Keyring keyring;
        ServiceThread service(m_bus.address, keyring);
        service.start();
        QVERIFY(QTest::qWaitFor([&] { return client().interface()->isServiceRegistered(QStringLiteral("org.freedesktop.secrets")).value(); }, 5000));
        const auto store = zolv::engine::makeSecretServicePasswordStore(client());
        QString text;
        // Written while nothing is set to fail, so the read rows have an item to find and can get
        // as far as GetSecrets.
        QVERIFY(store->write(4455, "stored", text));
        keyring.lock.lock();
        keyring.failing = failing;
        keyring.lock.unlock();
        QByteArray password;
        // Only the operation named by the row runs, and it must fail.
        QVERIFY(!(reading ? store->read(4455, password, text) : store->write(4455, "new", text)));
        QCOMPARE(text, error);
        service.quit();
        service.wait();
        // The next row starts its own service under the same name. Waiting until the name is gone
        // keeps that row's wait from being satisfied by this service.
        QVERIFY(QTest::qWaitFor([&] { return !client().interface()->isServiceRegistered(QStringLiteral("org.freedesktop.secrets")).value(); }, 5000));
    }
};

} // namespace test_secret_service_password_store

QTEST_GUILESS_MAIN(test_secret_service_password_store::TestSecretServicePasswordStore)
#include "test_secret_service_password_store.moc"

// Bounded random input on the control channel: the engine never crashes or hangs, answers every
// admissible line exactly as admission says, drops the client on lines that are not JSON objects or
// are too long, and serves a fresh client afterwards.

#include "apps/engine/control/control_reply.h"
#include "apps/engine/base/engine_limits.h"
#include "apps/engine/runtime/runtime.h"
#include "control_test_client.h"
#include "fixtures/isolated_settings.h"
#include "platform/host/local_socket.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <memory>

namespace test_control_fuzz {

using namespace zolv::engine;

namespace {

// Sends several hundred generated cases over a real local socket to one in-process Runtime and
// checks each answer against a small model of admission. Fuzzer builds the lines, expect() works
// out what each one is owed, and the test compares that with the acknowledgement or the
// disconnect. Model and engine stay in step through the client's ownership values and
// lastRequestId, so lines must be judged in the order they were sent. A dropped connection is
// replaced at the next case with the id count back at 0. The run ends with a fresh client that
// shuts the engine down.
constexpr int kCases = 600;
constexpr int kOversizedCases = 3;
// A fixed seed repeats the same draws on each run, so the case number in a failure message can be
// found again.
constexpr quint32 kSeed = 0x5eed2024;

// What the engine owes one line.
struct Expectation
{
    bool disconnect = false;
    QString error;
    // Undefined means the request had no id, which differs from an id of JSON null.
    QJsonValue id = QJsonValue(QJsonValue::Undefined);
};

class Fuzzer
{
public:
    explicit Fuzzer(quint32 seed)
        : m_random(seed)
    {
    }

    int below(int bound) { return int(m_random.bounded(bound)); }

    QString text(int maxLength)
    {
        // Quotes, backslashes, the tab and the non-ASCII characters make the JSON writer escape or
        // encode. The only lowercase ASCII letters are a, b and c, so random text can't spell a
        // request member such as "id" or an operation such as "shutdown".
        static const QString alphabet = QStringLiteral("abcXYZ09_-.: \"\\/{}[]é音\t");
        QString result;
        const int length = below(maxLength + 1);
        for (int i = 0; i < length; ++i)
            result.append(alphabet.at(below(int(alphabet.size()))));
        return result;
    }

    QByteArray bytes(int maxLength)
    {
        QByteArray result;
        const int length = below(maxLength + 1);
        for (int i = 0; i < length; ++i) {
            const char byte = char(below(256));
            // A line feed would split this into two lines while the test expects one answer.
            result.append(byte == '\n' ? 'n' : byte);
        }
        return result;
    }

    double number()
    {
        // These values sit around the id rules: negative, fractional, zero, and the largest
        // accepted id or just past it. An accepted power of two, say 2^40, also lifts the last id
        // far up for the rest of that connection.
        switch (below(6)) {
        case 0: return below(1000) - 500;
        case 1: return below(1000) / 7.0;
        case 2: return 9007199254740991.0 + below(3);
        case 3: return -1e300;
        case 4: return 0;
        default: return std::ldexp(1.0, below(70));
        }
    }

    QJsonValue anyValue(int depth)
    {
        // At depth 0 only cases 0 to 4 can be drawn, none of which recurses, so nesting ends
        // there.
        switch (below(depth > 0 ? 7 : 5)) {
        case 0: return QJsonValue();
        case 1: return QJsonValue(below(2) == 0);
        case 2: return QJsonValue(number());
        case 3: return QJsonValue(text(12));
        case 4: return QJsonValue(QJsonObject());
        case 5: {
            QJsonArray array;
            for (int i = below(4); i > 0; --i)
                array.append(anyValue(depth - 1));
            return array;
        }
        default: {
            QJsonObject object;
            for (int i = below(4); i > 0; --i)
                object.insert(text(6), anyValue(depth - 1));
            return object;
        }
        }
    }

    // A request whose every member may be right, wrong, of another type or missing.
    QJsonObject request(const ControlTestClient &client, double nextId)
    {
        QJsonObject request;
        const auto maybe = [&](const QString &key, const QJsonValue &right) {
            // Of eight picks, 0 to 4 insert the right value, 5 and 6 a random one, and 7 leaves
            // the member out.
            const int pick = below(8);
            if (pick < 5)
                request.insert(key, right);
            else if (pick < 7)
                request.insert(key, anyValue(1));
        };
        // With nextId 6 after a last id of 5, one draw in three gives 6, 5 or 4, of which 5 and 4
        // are stale; the others give 6 to 10, so gaps are covered too.
        maybe(QStringLiteral("id"), below(3) == 0 ? QJsonValue(nextId - below(3)) : QJsonValue(nextId + below(5)));
        maybe(QStringLiteral("op"), QJsonValue(QStringLiteral("fuzz") + text(8)));
        if (below(2) == 0)
            maybe(QStringLiteral("args"), QJsonValue(QJsonObject{{text(4), anyValue(2)}}));
        maybe(QStringLiteral("engineInstance"), QJsonValue(client.engineInstance()));
        maybe(QStringLiteral("ownerGeneration"), QJsonValue(client.ownerGeneration()));
        for (int i = below(3); i > 0; --i)
            request.insert(text(5), anyValue(2));
        return request;
    }

private:
    QRandomGenerator m_random;
};

// Admission as the channel defines it, kept apart from the engine's code.
Expectation expect(const QByteArray &line, const ControlTestClient &client, double *lastRequestId)
{
    // The checks run in a fixed order and the first that fails names the error: ownership, then
    // id, then op and args. Only a request that passes them all advances lastRequestId. After a
    // last id of 5, id 7 with a numeric op is refused and id 6 is still admissible.
    Expectation expectation;
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(line, &parseError);
    if (line.size() > kMaxRequestLineBytes || parseError.error != QJsonParseError::NoError || !document.isObject()) {
        expectation.disconnect = true;
        return expectation;
    }
    const QJsonObject request = document.object();
    expectation.id = request.value(QStringLiteral("id"));
    const QJsonValue id = expectation.id;
    const QJsonValue op = request.value(QStringLiteral("op"));
    const QJsonValue args = request.value(QStringLiteral("args"));
    if (request.value(QStringLiteral("engineInstance")) != QJsonValue(client.engineInstance())
        || request.value(QStringLiteral("ownerGeneration")) != QJsonValue(client.ownerGeneration()))
        expectation.error = QStringLiteral("控制权限与当前连接不匹配，请重新连接后重试");
    else if (!id.isDouble() || id.toDouble() != std::trunc(id.toDouble()) || id.toDouble() < 1
             || id.toDouble() > 9007199254740991.0 || id.toDouble() <= *lastRequestId)
        expectation.error = QStringLiteral("请求编号必须是严格递增的正安全整数，重复或旧请求未执行");
    else if (!op.isString() || !(args.isUndefined() || args.isObject()))
        expectation.error = QStringLiteral("无效控制消息");
    else {
        *lastRequestId = id.toDouble();
        // Even an admissible request is refused, because no generated op is supported, so each
        // acknowledgement in the loop has ok false.
        expectation.error = QStringLiteral("不支持的操作：") + op.toString();
    }
    return expectation;
}

} // namespace

class TestControlFuzz : public QObject
{
    Q_OBJECT

private slots:
    void randomLinesNeverBreakTheServer()
    {
        QTemporaryDir runtimeDirectory;
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtimeDirectory.path()));
        fixture::isolateSettingsIn(runtimeDirectory.path());
        const QString name = QStringLiteral("Zolv.Engine.v1.fuzz");
        QString path, error;
        QVERIFY(zolv::platform::host::localSocketPath(name, &path, &error));
        Runtime runtime(nullptr, true);
        QList<int> quitCodes;
        runtime.setQuitHandler([&](int code) { quitCodes.append(code); });
        QVERIFY(runtime.listenControlSocket(name));
        // The first device inventory pushes the state when it is accepted; get past it before the
        // replies are counted.
        QTRY_VERIFY(runtime.inventoryReady());

        Fuzzer fuzzer(kSeed);
        std::unique_ptr<ControlTestClient> client;
        double lastRequestId = 0;
        int disconnects = 0;
        int acknowledged = 0;
        int oversizedLeft = kOversizedCases;
        for (int caseIndex = 0; caseIndex < kCases; ++caseIndex) {
            if (!client || !client->isConnected()) {
                client = std::make_unique<ControlTestClient>();
                QVERIFY2(client->connectTo(path), qPrintable(QStringLiteral("case %1").arg(caseIndex)));
                lastRequestId = 0;
            }
            QList<QByteArray> lines;
            const int kind = fuzzer.below(10);
            const QByteArray valid = QJsonDocument(fuzzer.request(*client, lastRequestId + 1)).toJson(QJsonDocument::Compact);
            // True for cases 50, 249 and 448, which uses up kOversizedCases; with fewer than 449
            // cases the final check on oversizedLeft would fail.
            if (oversizedLeft > 0 && caseIndex % 199 == 50) {
                --oversizedLeft;
                QByteArray oversized = valid;
                // The padding alone exceeds the limit, whatever the size of the request it goes
                // into.
                oversized.insert(1, "\"pad\":\"" + QByteArray(kMaxRequestLineBytes, 'p') + "\",");
                lines << oversized;
            } else if (kind == 0) {
                lines << fuzzer.bytes(200);
            } else if (kind == 1) {
                // The cut removes at least the closing brace, so this line always costs the
                // connection.
                lines << valid.left(fuzzer.below(int(valid.size())));
            } else if (kind == 2) {
                QByteArray broken = valid;
                // Puts invalid UTF-8 inside the op. If the op was left out or random there is
                // nothing to replace, and the line stays an ordinary request.
                broken.replace("fuzz", "fu\xff\xfe");
                lines << broken;
            } else if (kind == 3) {
                // A value that is neither object nor array serializes to an empty line. A leading
                // object is acknowledged with an error first; the array after it drops the client
                // in any case.
                lines << QJsonDocument::fromVariant(fuzzer.anyValue(3).toVariant()).toJson(QJsonDocument::Compact)
                      << QJsonDocument(QJsonArray{fuzzer.anyValue(2)}).toJson(QJsonDocument::Compact);
            } else {
                // The base id falls within a batch: after a last id of 5, three requests start
                // from 9, 8 and 7. Later lines therefore often repeat or undercut an id just
                // accepted.
                for (int count = 1 + fuzzer.below(3); count > 0; --count)
                    lines << QJsonDocument(fuzzer.request(*client, lastRequestId + 1 + count)).toJson(QJsonDocument::Compact);
            }
            QByteArray payload;
            for (const QByteArray &line : lines)
                payload += line + '\n';
            client->write(payload);

            for (const QByteArray &line : lines) {
                const Expectation expectation = expect(line, *client, &lastRequestId);
                const QString where = QStringLiteral("case %1 line %2").arg(caseIndex).arg(QString::fromLatin1(line.left(80).toPercentEncoding()));
                if (expectation.disconnect) {
                    QVERIFY2(client->waitForDisconnected(), qPrintable(where));
                    // Earlier acknowledgements have been read by now, so any byte left would be an
                    // answer to the dropped line.
                    QVERIFY2(client->socket().readAll().isEmpty(), qPrintable(where));
                    ++disconnects;
                    // Lines after this one were in the same write and are owed nothing.
                    break;
                }
                const QJsonObject ack = client->readMessage();
                QVERIFY2(ack.value(QStringLiteral("type")) == QLatin1String("ack"), qPrintable(where));
                QVERIFY2(ack.value(QStringLiteral("ok")) == QJsonValue(false), qPrintable(where));
                QVERIFY2(ack.value(QStringLiteral("error")).toString() == expectation.error, qPrintable(where));
                QVERIFY2(ack.value(QStringLiteral("id")) == expectation.id, qPrintable(where));
                QVERIFY2(ack.contains(QStringLiteral("id")) == !expectation.id.isUndefined(), qPrintable(where));
                ++acknowledged;
            }
        }
        qInfo("fuzz: %d disconnects, %d acknowledgements", disconnects, acknowledged);
        // These floors keep the run from passing without exercising both outcomes. Kinds 1 and 3
        // alone drop about 120 of 600 clients.
        QVERIFY(disconnects > 50);
        QVERIFY(acknowledged > 300);
        QCOMPARE(oversizedLeft, 0);
        QVERIFY(quitCodes.isEmpty());

        // A fresh client is served as the first one was.
        if (client && client->isConnected()) {
            client->socket().disconnectFromServer();
            QVERIFY(client->waitForDisconnected());
        }
        // Waits until the engine has let go of the old client, so the fresh one doesn't meet a
        // connection still held.
        QVERIFY(ControlTestClient::spinUntil([&] { return runtime.controlClient() == nullptr; }));
        ControlTestClient fresh;
        QVERIFY(fresh.connectTo(path));
        QCOMPARE(fresh.ownerGeneration(), QString::number(runtime.ownerGeneration()));
        // Id 1 is accepted again, which shows that the id count belongs to the connection.
        QCOMPARE(fresh.request(1, QStringLiteral("after")).value(QStringLiteral("error")).toString(), QStringLiteral("不支持的操作：after"));
        QCOMPARE(fresh.request(2, QStringLiteral("shutdown")).value(QStringLiteral("ok")), QJsonValue(true));
        QVERIFY(ControlTestClient::spinUntil([&] { return !quitCodes.isEmpty(); }));
        QCOMPARE(quitCodes, QList<int>{0});
    }
};

} // namespace test_control_fuzz

QTEST_GUILESS_MAIN(test_control_fuzz::TestControlFuzz)
#include "test_control_fuzz.moc"

#pragma once

// One OBS connection on a manual clock against a scripted OBS, with the steps most tests start with:
// connect, identify, answer the version and the input list.

#include "apps/engine/streaming/obs/obs_connection.h"
#include "platform/host/timing/virtual_clock.h"
#include "apps/engine/streaming/obs_test_doubles.h"
#include "apps/engine/streaming/scripted_obs.h"

#include <QSignalSpy>

#include <chrono>

namespace fixture {

inline QJsonArray allRequestTypes()
{
    return QJsonArray{"GetVersion", "GetInputList", "GetInputSettings", "GetInputDefaultSettings", "GetInputMute",
                      "GetInputAudioMonitorType", "GetInputAudioTracks"};
}

inline QJsonObject captureInput(const QString &uuid, const QString &name = QStringLiteral("Mic"))
{
    return QJsonObject{{"inputUuid", uuid}, {"inputName", name}, {"inputKind", "pulse_input_capture"},
                       {"unversionedInputKind", "pulse_input_capture"}};
}

// The answers of one input's five queries that make it pass for `device`.
struct InputAnswers
{
    QString device;
    QJsonValue muted = false;
    QString monitorType = QStringLiteral("OBS_MONITORING_TYPE_NONE");
    QJsonObject tracks{{"1", true}, {"2", false}, {"3", false}, {"4", false}, {"5", false}, {"6", false}};
    bool settingsHoldDevice = true; // else only the defaults name it
};

struct ObsBench
{
    zolv::platform::host::VirtualClock clock{1'000'000'000};
    PasswordStoreRecord passwords;
    SystemListing system;
    ScriptedObs peer;
    std::unique_ptr<zolv::engine::ObsConnection> obs;

    ObsBench()
    {
        zolv::engine::ObsConnection::Environment environment;
        environment.clock = &clock;
        environment.passwords = std::make_unique<MemoryPasswordStore>(passwords);
        environment.system = std::make_unique<ListedSystem>(system);
        environment.pollTimer = false;
        obs = std::make_unique<zolv::engine::ObsConnection>(std::move(environment));
    }

    void advance(int milliseconds) { clock.advance(std::chrono::milliseconds(milliseconds)); }
    QJsonObject report() const { return obs->statusJson(); }
    QString error() const { return report().value("error").toString(); }
    QString authState() const { return report().value("authState").toString(); }

    bool connect(QJsonObject args = QJsonObject())
    {
        if (!peer.server.isListening() && !peer.listen())
            return false;
        if (!args.contains("port"))
            args.insert("port", peer.port());
        QString error;
        const int before = peer.connections;
        return obs->connectToObs(args, error) && peer.waitForConnection(before + 1);
    }

    // Connected, Hello answered, Identified: the GetVersion request is out.
    bool identify(QJsonObject args = QJsonObject())
    {
        const int before = peer.received.size();
        if (!connect(std::move(args)))
            return false;
        if (!waitFor([&] { return report().value("connected").toBool(); }))
            return false;
        peer.hello();
        if (!peer.waitForMessages(before + 1))
            return false;
        peer.identified();
        return peer.waitForMessages(before + 2);
    }

    // Answers GetVersion with every request type and the input list with `inputs`, and waits for the
    // queries: five an input capture unless told how many.
    bool listInputs(const QJsonArray &inputs, int queries = -1)
    {
        const QJsonObject version = peer.requests().last();
        const int before = peer.received.size();
        peer.answer(version, QJsonObject{{"obsVersion", "30.2.0"}, {"availableRequests", allRequestTypes()}});
        if (!peer.waitForMessages(before + 1))
            return false;
        const QJsonObject list = peer.requests().last();
        if (list.value("requestType") != QJsonValue("GetInputList"))
            return false;
        int captures = 0;
        for (const QJsonValue &input : inputs)
            captures += input.toObject().value("inputKind") == QJsonValue("pulse_input_capture") ? 1 : 0;
        peer.answer(list, QJsonObject{{"inputs", inputs}});
        return peer.waitForMessages(before + 1 + (queries < 0 ? 5 * captures : queries));
    }

    // The last query of `type` asked about `uuid`. The defaults are asked by kind: theirs is the one
    // right after the input's settings query.
    QJsonObject request(const QString &type, const QString &uuid = QString()) const
    {
        const QList<QJsonObject> requests = peer.requests();
        const bool byKind = type == QLatin1String("GetInputDefaultSettings");
        for (qsizetype index = requests.size() - 1; index >= 0; --index) {
            const QJsonObject &candidate = requests.at(index);
            const QString asked = candidate.value("requestType").toString();
            const QString about = candidate.value("requestData").toObject().value("inputUuid").toString();
            if (byKind && asked == QLatin1String("GetInputSettings") && about == uuid && index + 1 < requests.size())
                return requests.at(index + 1);
            if (!byKind && asked == type && (uuid.isEmpty() || about == uuid))
                return candidate;
        }
        return QJsonObject();
    }

    // Answers the five queries of `uuid` and waits until the report shows them all.
    bool answerInput(const QString &uuid, const InputAnswers &answers)
    {
        const QJsonObject device{{"device_id", answers.device}};
        peer.answer(request("GetInputSettings", uuid),
                    QJsonObject{{"inputKind", "pulse_input_capture"}, {"inputSettings", answers.settingsHoldDevice ? device : QJsonObject()}});
        peer.answer(request("GetInputDefaultSettings", uuid), QJsonObject{{"defaultInputSettings", answers.settingsHoldDevice ? QJsonObject{{"device_id", "default"}} : device}});
        if (answers.muted.isBool())
            peer.answer(request("GetInputMute", uuid), QJsonObject{{"inputMuted", answers.muted}});
        peer.answer(request("GetInputAudioMonitorType", uuid), QJsonObject{{"monitorType", answers.monitorType}});
        peer.answer(request("GetInputAudioTracks", uuid), QJsonObject{{"inputAudioTracks", answers.tracks}});
        // The tracks are answered last: once they show, every answer before them was taken.
        return waitFor([&] { return !input(uuid).value("tracks").toObject().isEmpty(); });
    }

    QJsonObject input(const QString &uuid) const
    {
        for (const QJsonValue &entry : report().value("inputs").toArray()) {
            if (entry.toObject().value("uuid").toString() == uuid)
                return entry.toObject();
        }
        return QJsonObject();
    }
};

} // namespace fixture

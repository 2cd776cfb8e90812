#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <cstdint>

namespace zolv::platform::route_guardian {

// The first line on the guardian's input, as the guardian reads it. Absent optional members read as
// false, "" or empty.
struct LeaseRequest {
    QString nonce;            // as read, even when invalid
    QJsonObject engine;       // the engine's identity object as received
    std::uint32_t enginePid = 0;
    QString ingress;
    QString directory;
    bool changeDefaults = false;
    bool muteOutput = false;
    QString physicalMonitor;
    QJsonArray liveRenders;
    QString expectedDefault;
};

// Reads the request and checks its structure: schema 1, a valid nonce, `ingress` and `directory`
// strings, a bool `changeDefaults` and an engine pid in decimal text within 1 to 4294967295. The
// members are filled as far as they read even when the check fails (the nonce always).
bool readLeaseRequest(const QJsonObject &line, LeaseRequest &request);

} // namespace zolv::platform::route_guardian

#pragma once

#include <QJsonObject>
#include <QString>

#include <functional>

namespace zolv::engine {

// The session patch the self-test checks: patched document or false with the text.
using SystemSourcePatch = std::function<bool(const QJsonObject &session, QJsonObject &patched, QString &error)>;

// Checks, without devices, sockets or settings, the rules the system sound takeover rests on: the
// spare output candidates, output availability, the unique device choice, the session patch that
// keeps the built-in system source wired (and never brings back what the user removed), and the
// live capture test. 32 checks in a fixed order over in-memory fixtures; false at the first that
// fails. Prints nothing. `patch` is the session patch under test (the engine's own by default).
// Any thread.
bool systemSourceSelfTest(const SystemSourcePatch &patch = {});

} // namespace zolv::engine

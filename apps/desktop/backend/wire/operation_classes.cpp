/*
 * Sorts engine operations into classes by comparing their names with fixed lists. The classes
 * overlap, and some are built from others: "stop" is an audio control, an audio stop, always
 * allowed, an epoch and a reserve operation at once. An unknown name belongs to no class, except
 * that isLongOperation() accepts whatever begins with "plugin".
 */
#include "apps/desktop/backend/wire/operation_classes.h"


namespace zolv::desktop {

namespace {

bool among(const QString &op, std::initializer_list<const char *> names)
{
    for (const char *name : names) {
        if (op == QLatin1String(name))
            return true;
    }
    return false;
}

} // namespace

bool isTrackedOperation(const QString &op)
{
    return among(op, {"sessionUndo", "sessionRedo", "effectAB", "sessionEdit", "sessionCommit", "sourceTransfer",
                      "workspaceImport", "pluginParameter", "pluginStateSave", "pluginRecover", "sessionCapture",
                      "sceneSave", "set", "preset", "scene", "sceneReset", "copyVoice", "voicePatch"});
}

bool isAudioControlOperation(const QString &op)
{
    return among(op, {"start", "audioRecover", "resume", "stop", "panic"});
}

bool isAudioStopOperation(const QString &op)
{
    return among(op, {"panic", "stop", "shutdown"});
}

bool isAlwaysAllowedOperation(const QString &op)
{
    return among(op, {"panic", "stop", "shutdown", "sessionSnapshot", "windowsSystemRouteStop"});
}

bool isEpochOperation(const QString &op)
{
    // Takes in the tracked list, so a name added there becomes an epoch operation as well.
    return isTrackedOperation(op)
        || among(op, {"effectProposal", "tuningApply", "tuningUndo", "start", "panic", "stop", "shutdown"});
}

bool isValueDroppingOperation(const QString &op)
{
    return among(op, {"externalStop", "effectsStop", "effectStop", "scene", "sceneReset", "preset", "workspaceImport",
                      "copyVoice", "voicePatch"});
}

bool isPreparationReleasingOperation(const QString &op)
{
    // Built on three other classes; a change to any of their lists changes this answer too.
    return isTrackedOperation(op) || isAudioControlOperation(op) || isAudioStopOperation(op)
        || among(op, {"effect", "effectsStop", "sessionBind", "sessionUnbind", "sourceInputBind", "sourceInputUnbind",
                      "monitorSelect", "previewSelect", "sourceAttach", "sourceSelect", "sourceDetach",
                      "windowsSystemRouteStart", "windowsSystemRouteStop"});
}

bool isReserveOperation(const QString &op)
{
    return among(op, {"effectStop", "effectsStop", "panic", "stop", "shutdown"});
}

bool isLongOperation(const QString &op)
{
    // The prefix covers pluginParameter, pluginStateSave and pluginRecover without listing them,
    // and also any later name that starts the same way.
    return op.startsWith(QLatin1String("plugin"))
        || among(op, {"sessionCapture", "sceneSave", "sourceTransfer", "workspaceImport", "scene", "shutdown"});
}

} // namespace zolv::desktop

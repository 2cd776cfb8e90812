/*
 * Creates the preparation record, hands out the binding error it holds and gives binding error
 * reasons their short text names.
 */
#include "core/audio/engine/bindings/preparation_record.h"

#include "core/audio/engine/paths/engine_plans.h"

namespace zolv::engine {

const char *initialOutputBindingErrorName(std::uint8_t reason)
{
    switch (reason) {
    case BindingReasonIdEmpty:
        return "id-empty";
    case BindingReasonIdEncoding:
        return "id-encoding";
    case BindingReasonIdNul:
        return "id-nul";
    case BindingReasonIdUtf8:
        return "id-utf8";
    case BindingReasonChannelRange:
        return "channel-range";
    case BindingReasonChannelPair:
        return "channel-pair";
    case BindingReasonMixMissing:
        return "mix-missing";
    // Any value without a case of its own also reads as none, so a newly added reason needs a case
    // here to be told apart from no error.
    default:
        return "none";
    }
}

std::unique_ptr<PreparationRecord> makePreparationRecord()
{
    return std::make_unique<PreparationRecord>();
}

InitialOutputBindingError ownerStateSnapshot(const PreparationRecord &record)
{
    return record.bindingError;
}

} // namespace zolv::engine

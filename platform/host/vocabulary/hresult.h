#pragma once

#include <QString>

#include <cstdint>

namespace zolv::platform::host {

// Result codes by the values the system's logs, reports and branches use. Negative means failure,
// so S_FALSE (1) is a success.
using HRESULT = std::int32_t;

inline constexpr bool failed(HRESULT result) { return result < 0; }
inline constexpr bool succeeded(HRESULT result) { return result >= 0; }

inline constexpr HRESULT hresultValue(std::uint32_t bits) { return static_cast<HRESULT>(bits); }

// A system error code in its HRESULT form (facility 7).
inline constexpr HRESULT hresultFromSystemError(std::uint32_t error)
{
    return error == 0 ? 0 : hresultValue(0x80070000u | (error & 0xFFFFu));
}

// System error codes (what lastError() reports).
inline constexpr std::uint32_t ERROR_SUCCESS = 0;
inline constexpr std::uint32_t ERROR_ACCESS_DENIED = 5;
inline constexpr std::uint32_t ERROR_INVALID_HANDLE = 6;
inline constexpr std::uint32_t ERROR_INVALID_DATA = 13;
inline constexpr std::uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr std::uint32_t ERROR_GEN_FAILURE = 31;
inline constexpr std::uint32_t ERROR_NOT_SUPPORTED = 50;
inline constexpr std::uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr std::uint32_t ERROR_BUFFER_OVERFLOW = 111;
inline constexpr std::uint32_t ERROR_ARITHMETIC_OVERFLOW = 534;
inline constexpr std::uint32_t ERROR_OPERATION_ABORTED = 995;
inline constexpr std::uint32_t ERROR_POSSIBLE_DEADLOCK = 1131;
inline constexpr std::uint32_t ERROR_NOT_FOUND = 1168;
inline constexpr std::uint32_t ERROR_CANCELLED = 1223;
inline constexpr std::uint32_t ERROR_TIMEOUT = 1460;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = hresultValue(0x80004001u);
inline constexpr HRESULT E_NOINTERFACE = hresultValue(0x80004002u);
inline constexpr HRESULT E_POINTER = hresultValue(0x80004003u);
inline constexpr HRESULT E_FAIL = hresultValue(0x80004005u);
inline constexpr HRESULT E_UNEXPECTED = hresultValue(0x8000FFFFu);
inline constexpr HRESULT E_ACCESSDENIED = hresultValue(0x80070005u);
inline constexpr HRESULT E_HANDLE = hresultValue(0x80070006u);
inline constexpr HRESULT E_OUTOFMEMORY = hresultValue(0x8007000Eu);
inline constexpr HRESULT E_INVALIDARG = hresultValue(0x80070057u);
inline constexpr HRESULT E_ELEMENT_NOT_FOUND = hresultFromSystemError(ERROR_NOT_FOUND);    // 0x80070490
inline constexpr HRESULT E_OPERATION_CANCELLED = hresultFromSystemError(ERROR_CANCELLED);  // 0x800704C7
inline constexpr HRESULT E_OPERATION_TIMEOUT = hresultFromSystemError(ERROR_TIMEOUT);      // 0x800705B4

// Audio client results.
inline constexpr HRESULT AUDCLNT_S_BUFFER_EMPTY = hresultValue(0x08890001u); // success: no packet waiting
inline constexpr HRESULT AUDCLNT_E_NOT_INITIALIZED = hresultValue(0x88890001u);
inline constexpr HRESULT AUDCLNT_E_ALREADY_INITIALIZED = hresultValue(0x88890002u);
inline constexpr HRESULT AUDCLNT_E_WRONG_ENDPOINT_TYPE = hresultValue(0x88890003u);
inline constexpr HRESULT AUDCLNT_E_DEVICE_INVALIDATED = hresultValue(0x88890004u);
inline constexpr HRESULT AUDCLNT_E_NOT_STOPPED = hresultValue(0x88890005u);
inline constexpr HRESULT AUDCLNT_E_BUFFER_TOO_LARGE = hresultValue(0x88890006u);
inline constexpr HRESULT AUDCLNT_E_OUT_OF_ORDER = hresultValue(0x88890007u);
inline constexpr HRESULT AUDCLNT_E_UNSUPPORTED_FORMAT = hresultValue(0x88890008u);
inline constexpr HRESULT AUDCLNT_E_DEVICE_IN_USE = hresultValue(0x8889000Au);
inline constexpr HRESULT AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED = hresultValue(0x8889000Eu);
inline constexpr HRESULT AUDCLNT_E_ENDPOINT_CREATE_FAILED = hresultValue(0x8889000Fu);
inline constexpr HRESULT AUDCLNT_E_SERVICE_NOT_RUNNING = hresultValue(0x88890010u);
inline constexpr HRESULT AUDCLNT_E_INVALID_SIZE = hresultValue(0x88890011u);
inline constexpr HRESULT AUDCLNT_E_BUFFER_SIZE_ERROR = hresultValue(0x88890016u);
inline constexpr HRESULT AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED = hresultValue(0x88890019u);
inline constexpr HRESULT AUDCLNT_E_INVALID_DEVICE_PERIOD = hresultValue(0x88890020u);

// Audio buffer flags of capture packets and render releases.
inline constexpr std::uint32_t AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY = 0x1;
inline constexpr std::uint32_t AUDCLNT_BUFFERFLAGS_SILENT = 0x2;
inline constexpr std::uint32_t AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR = 0x4;

// The three results that mean the device went away or is busy, not that the system failed.
inline constexpr bool isDeviceLoss(HRESULT result)
{
    return result == AUDCLNT_E_DEVICE_INVALIDATED || result == AUDCLNT_E_DEVICE_IN_USE
        || result == AUDCLNT_E_SERVICE_NOT_RUNNING;
}

// "0x" and eight lower-case hexadecimal digits, as messages and logs show result codes.
QString hresultText(HRESULT result);

} // namespace zolv::platform::host

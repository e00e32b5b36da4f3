#pragma once

// The helper's JSON encoder and decoder for the records of Models.hpp.
//
// Encoder: one object per record, keys in ascending order, pretty-printed, optional fields that
// are absent left out (never null), instants as "YYYY-MM-DDTHH:MM:SSZ" (whole seconds, UTC),
// and every "/" inside a string written as "\/". Encoding never fails: a byte of a text that
// is not valid UTF-8 is written as U+FFFD.
//
// Decoder: strict. A required key that is absent or null, or any value of the wrong JSON type
// (flags accept only true and false) fails the whole text; one bad element of a list fails the
// list. Defaults: a session's websiteMode ("blocklist") and browserBlockingApps (empty), a
// website's includeWildcardSubdomains (false). Unknown keys are ignored. Instants must be
// RFC 3339 date-times with whole seconds and "Z" or a "+hh:mm"/"-hh:mm" offset; one beyond the
// range of Instant (about 1678 to 2261) is held as the nearest whole second inside it.
//
// Both are stateless and may be used from any thread.

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "QuillaroBlockerCore/Models.hpp"

namespace quillaro::helper {

// A text that is not the JSON form of the requested record; what() names the failure.
class HelperJSONDecodingError final : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class HelperJSONEncoder {
  public:
    // UTF-8 JSON text of the value. Never throws (but for memory exhaustion).
    std::string encode(const HelperApp& value) const;
    std::string encode(const HelperWebsite& value) const;
    std::string encode(const HelperSession& value) const;
    std::string encode(const HelperBlockedAppEvent& value) const;
    std::string encode(const std::vector<HelperBlockedAppEvent>& value) const;
    std::string encode(const HelperStatus& value) const;
    std::string encode(const HelperCommandRequest& value) const;
    std::string encode(const HelperCommandResponse& value) const;
    std::string encode(const HelperVersionPayload& value) const;
    std::string encode(const HelperErrorPayload& value) const;
};

class HelperJSONDecoder {
  public:
    // Decodes one T from UTF-8 JSON text or throws HelperJSONDecodingError. T is one of the
    // records of Models.hpp or std::vector<HelperBlockedAppEvent>.
    template <typename T>
    T decode(std::string_view json) const;
};

template <>
HelperApp HelperJSONDecoder::decode<HelperApp>(std::string_view) const;
template <>
HelperWebsite HelperJSONDecoder::decode<HelperWebsite>(std::string_view) const;
template <>
HelperSession HelperJSONDecoder::decode<HelperSession>(std::string_view) const;
template <>
HelperBlockedAppEvent HelperJSONDecoder::decode<HelperBlockedAppEvent>(std::string_view) const;
template <>
std::vector<HelperBlockedAppEvent> HelperJSONDecoder::decode<std::vector<HelperBlockedAppEvent>>(
    std::string_view) const;
template <>
HelperStatus HelperJSONDecoder::decode<HelperStatus>(std::string_view) const;
template <>
HelperCommandRequest HelperJSONDecoder::decode<HelperCommandRequest>(std::string_view) const;
template <>
HelperCommandResponse HelperJSONDecoder::decode<HelperCommandResponse>(std::string_view) const;
template <>
HelperVersionPayload HelperJSONDecoder::decode<HelperVersionPayload>(std::string_view) const;
template <>
HelperErrorPayload HelperJSONDecoder::decode<HelperErrorPayload>(std::string_view) const;

}  // namespace quillaro::helper

#pragma once

#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>

#include "quillaro/platform/HostEvents.hpp"

namespace quillaro::app {

// Writes one compact JSON value per line to a stream and flushes it; the program's standard output
// carries settled calls ({"id":…,"resolve":…} / {"id":…,"reject":{…}}) and reported events
// ({"event":…,"data":{…}}). Text that is not valid UTF-8 is replaced, never fails the line.
// Thread-safe: lines never interleave.
class JsonLineWriter final : public platform::HostEventSink {
  public:
    explicit JsonLineWriter(std::FILE* stream) : stream_(stream) {}

    void writeLine(const nlohmann::json& value);
    void report(std::string_view kind, const nlohmann::json& detail) override;

  private:
    std::FILE* stream_;
    std::mutex mutex_;
};

}  // namespace quillaro::app

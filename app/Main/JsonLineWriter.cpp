/*
 * Serializes each value to one compact line and writes and flushes it under a mutex.
 */
#include "JsonLineWriter.hpp"

namespace quillaro::app {

void JsonLineWriter::writeLine(const nlohmann::json& value) {
    // The JSON is formatted before the lock is taken, so the lock covers only the write and flush.
    std::string line = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    line += '\n';
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stream_);
    std::fflush(stream_);
}

void JsonLineWriter::report(std::string_view kind, const nlohmann::json& detail) {
    writeLine({{"event", kind}, {"data", detail}});
}

}  // namespace quillaro::app

#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

namespace quillaro::platform {

// The system's cryptographically secure random generator. Safe on every thread.
class SecureRandom {
  public:
    virtual ~SecureRandom() = default;
    // Fills `count` bytes of `bytes` with random bytes; false (and the bytes undefined) when the
    // generator fails.
    virtual bool fillRandomBytes(unsigned char* bytes, std::size_t count) = 0;
};

// The generator of OpenSSL (RAND_bytes, seeded from the kernel).
class OpenSslSecureRandom final : public SecureRandom {
  public:
    bool fillRandomBytes(unsigned char* bytes, std::size_t count) override;
};

// Test double: answers the scripted draws in order (a draw of nothing is a failure); once the
// script is used up, it fills each draw with one byte value, 1, 2, 3, ... in turn, and succeeds.
// Thread-safe.
class ScriptedSecureRandom final : public SecureRandom {
  public:
    // A draw that gives `bytes` (repeated to the asked length), or fails when `bytes` is empty.
    void addDraw(std::string bytes) {
        std::lock_guard lock(mutex_);
        draws_.push_back(std::move(bytes));
    }
    void addFailure() { addDraw({}); }

    bool fillRandomBytes(unsigned char* bytes, std::size_t count) override {
        std::lock_guard lock(mutex_);
        std::string draw(1, static_cast<char>(fill_++));
        if (!draws_.empty()) {
            draw = std::move(draws_.front());
            draws_.pop_front();
            if (draw.empty()) return false;
        }
        for (std::size_t i = 0; i < count; ++i) {
            bytes[i] = static_cast<unsigned char>(draw[i % draw.size()]);
        }
        return true;
    }

  private:
    std::mutex mutex_;
    std::deque<std::string> draws_;
    unsigned char fill_ = 1;
};

}  // namespace quillaro::platform

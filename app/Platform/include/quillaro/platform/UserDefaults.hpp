#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace quillaro::platform {

// The user's defaults: a dictionary of JSON-shaped values by key ("QuillaroActiveSession",
// "QuillaroSavedTargets", ...). Implementations are safe to use from several threads at once.
class UserDefaults {
  public:
    virtual ~UserDefaults() = default;
    // The value stored under `key`, or nothing.
    virtual std::optional<nlohmann::json> objectForKey(std::string_view key) = 0;
    // Stores `value` under `key` (null is stored as null; use `removeObjectForKey` to remove).
    virtual void setObject(std::string_view key, nlohmann::json value) = 0;
    virtual void removeObjectForKey(std::string_view key) = 0;
    // Makes every change durable; false when that failed.
    virtual bool synchronize() = 0;
};

// User defaults kept as one JSON document (an object of key to value) at one path, by default
// $XDG_CONFIG_HOME/Quillaro/at.vorn.quillaro.json (see `AppPaths`). The document is read on first
// use and read again whenever the file at the path was replaced or changed by someone else (its
// identity, size or modification time differ from what this object last read or wrote), so
// changes made by another process are seen. Every change is written through at once: a temporary
// file with mode 0600 is renamed over the document (readers never see a partial file; a link at the
// path is replaced, not followed), in a folder created with mode 0700. A write that fails keeps the
// change in memory and is retried by the next change or by `synchronize`. A document that cannot be
// read as a JSON object is set aside as "<name>.corrupt" before it is first replaced, never
// silently lost. All operations hold one mutex.
class JsonFileUserDefaults final : public UserDefaults {
  public:
    explicit JsonFileUserDefaults(std::filesystem::path path);

    std::optional<nlohmann::json> objectForKey(std::string_view key) override;
    void setObject(std::string_view key, nlohmann::json value) override;
    void removeObjectForKey(std::string_view key) override;
    bool synchronize() override;

    const std::filesystem::path& path() const { return path_; }

    // Largest document read (bigger ones count as unreadable).
    static constexpr std::size_t kMaximumDocumentBytes = 64 * 1024 * 1024;

  private:
    struct FileSignature {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        long long modifiedNanoseconds = 0;
        bool operator==(const FileSignature&) const = default;
    };
    static std::optional<FileSignature> signatureOf(const struct stat& info);
    std::optional<FileSignature> currentSignature() const;
    void loadLocked();
    bool writeLocked();

    std::filesystem::path path_;
    std::mutex mutex_;
    bool loaded_ = false;
    bool dirty_ = false;
    bool setAsideNeeded_ = false;
    std::optional<FileSignature> signature_;
    nlohmann::json document_ = nlohmann::json::object();
};

// Test double: defaults kept in memory only; records how often `synchronize` was called.
class InMemoryUserDefaults final : public UserDefaults {
  public:
    std::optional<nlohmann::json> objectForKey(std::string_view key) override {
        std::lock_guard lock(mutex_);
        auto found = values_.find(std::string(key));
        if (found == values_.end()) return std::nullopt;
        return found->second;
    }
    void setObject(std::string_view key, nlohmann::json value) override {
        std::lock_guard lock(mutex_);
        values_[std::string(key)] = std::move(value);
    }
    void removeObjectForKey(std::string_view key) override {
        std::lock_guard lock(mutex_);
        values_.erase(std::string(key));
    }
    bool synchronize() override {
        std::lock_guard lock(mutex_);
        ++synchronizeCount_;
        return true;
    }
    int synchronizeCount() const {
        std::lock_guard lock(mutex_);
        return synchronizeCount_;
    }

  private:
    mutable std::mutex mutex_;
    std::map<std::string, nlohmann::json> values_;
    int synchronizeCount_ = 0;
};

}  // namespace quillaro::platform

#pragma once
// Application preferences: a registration domain (defaults set at start-up, never
// saved) under a persistent domain saved as a property list in Library/Preferences.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/property_list.h"

namespace plat {

class UserDefaults {
public:
    // File name of the persistent domain inside Sandbox::preferences().
    static constexpr const char* kFileName = "kuvo.plist";

    // The process's defaults, saved in Sandbox::preferences()/kuvo.plist. When the
    // sandbox root changes (tests), the next call switches to the new file.
    static UserDefaults& standard();

    // Defaults kept in the given file (loaded now when it exists).
    explicit UserDefaults(std::filesystem::path file);
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    // Merges the entries of a dictionary into the registration domain.
    void registerDefaults(const PlistValue& dictionary);

    // The persistent value when there is one, else the registered one.
    std::optional<PlistValue> object(std::string_view key) const;
    // Text, or a number written as text; absent otherwise.
    std::optional<std::string> string(std::string_view key) const;
    // Number, or the integer value of a text; 0 otherwise.
    long long integer(std::string_view key) const;
    // Number non-zero, or a text such as "YES", "true", "1"; false otherwise.
    bool boolean(std::string_view key) const;
    double doubleValue(std::string_view key) const;

    // Sets a persistent value and saves the file. A null value removes the key.
    void set(std::string_view key, PlistValue value);
    void remove(std::string_view key);
    // Writes the persistent domain when it has unsaved changes. False when the
    // file could not be written (the changes stay in memory and are retried).
    bool synchronize();

    const std::filesystem::path& file() const { return file_; }
    PlistValue persistentDomain() const;
    PlistValue registrationDomain() const;

private:
    void loadLocked();
    bool saveLocked();
    void switchFile(std::filesystem::path file);

    mutable std::mutex mutex_;
    std::filesystem::path file_;
    PlistValue registered_ = PlistValue::dictionary();
    PlistValue persistent_ = PlistValue::dictionary();
    bool dirty_ = false;
};

}  // namespace plat

/*
 * Keeps preferences in two layers, where saved values win over registered ones, and writes the
 * saved layer to its file when it changes. The typed getters go through object(), which picks the
 * layer, and then convert the value. One mutex guards both layers and dirty_. It isn't recursive,
 * so loadLocked() and saveLocked() expect it to be held and must not call the public methods that
 * lock it.
 */
#include "platform/foundation/user_defaults.h"

#include <cstdio>

#include "platform/foundation/format.h"
#include "platform/foundation/sandbox.h"

namespace fs = std::filesystem;

namespace plat {

// Compares the path on each call, so a changed sandbox root is picked up, while references handed
// out earlier stay valid because the same object is reused.
UserDefaults& UserDefaults::standard() {
    static UserDefaults defaults(Sandbox::preferences() / kFileName);
    fs::path wanted = Sandbox::preferences() / kFileName;
    defaults.switchFile(std::move(wanted));
    return defaults;
}

UserDefaults::UserDefaults(fs::path file) : file_(std::move(file)) {
    std::lock_guard<std::mutex> lock(mutex_);
    loadLocked();
}

void UserDefaults::switchFile(fs::path file) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (file == file_) return;
    // A new sandbox holds its own saved values; the registration domain belongs
    // to the process and stays.
    if (dirty_) saveLocked();
    // Changed only after the save above, since saveLocked() writes to file_; loadLocked() then
    // replaces persistent_ and clears dirty_.
    file_ = std::move(file);
    loadLocked();
}

void UserDefaults::loadLocked() {
    persistent_ = PlistValue::dictionary();
    dirty_ = false;
    std::error_code ec;
    if (!fs::exists(file_, ec)) return;
    auto v = readPlistFile(file_);
    if (v && v->isDictionary()) {
        persistent_ = std::move(*v);
    } else {
        // Keep the unreadable file aside instead of overwriting it on the next save.
        fs::path aside = file_;
        aside += ".corrupt";
        fs::rename(file_, aside, ec);
        std::fprintf(stderr, "UserDefaults: unreadable preferences %s moved aside\n", file_.c_str());
    }
}

bool UserDefaults::saveLocked() {
    if (!dirty_) return true;
    if (!writePlistFile(file_, persistent_)) {
        std::fprintf(stderr, "UserDefaults: cannot write %s\n", file_.c_str());
        return false;
    }
    // Reached only after a good write, so a failed one leaves dirty_ set and the next change or
    // synchronize() tries again.
    dirty_ = false;
    return true;
}

void UserDefaults::registerDefaults(const PlistValue& dictionary) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Touches neither persistent_ nor dirty_, so nothing here reaches the file. A key registered
    // again takes the newer value.
    for (const auto& [k, v] : dictionary.entries()) registered_.set(k, v);
}

std::optional<PlistValue> UserDefaults::object(std::string_view key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (const PlistValue* v = persistent_.find(key)) return *v;
    if (const PlistValue* v = registered_.find(key)) return *v;
    return std::nullopt;
}

std::optional<std::string> UserDefaults::string(std::string_view key) const {
    auto v = object(key);
    if (!v) return std::nullopt;
    // A saved value of an unsuitable type, such as a dictionary, hides a registered text: the
    // result is absent, with no fall-back.
    switch (v->type()) {
        case PlistValue::Type::String:
            return v->asString();
        case PlistValue::Type::Integer:
            return std::to_string(v->asInt64());
        case PlistValue::Type::Boolean:
            return std::string(v->asBool() ? "1" : "0");
        case PlistValue::Type::Real:
            return format("%@", {v->asDouble()});
        default:
            return std::nullopt;
    }
}

long long UserDefaults::integer(std::string_view key) const {
    auto v = object(key);
    return v ? v->integerValue() : 0;
}

bool UserDefaults::boolean(std::string_view key) const {
    auto v = object(key);
    return v ? v->boolValue() : false;
}

double UserDefaults::doubleValue(std::string_view key) const {
    auto v = object(key);
    return v ? v->doubleValue() : 0.0;
}

void UserDefaults::set(std::string_view key, PlistValue value) {
    if (value.isNull()) {
        // remove() locks the mutex itself, so it has to be called before the lock below is taken.
        remove(key);
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    persistent_.set(key, std::move(value));
    dirty_ = true;
    saveLocked();
}

void UserDefaults::remove(std::string_view key) {
    std::lock_guard<std::mutex> lock(mutex_);
    // With nothing removed there is no write. After a removal, object() finds the registered value
    // again, if there is one.
    if (!persistent_.remove(key)) return;
    dirty_ = true;
    saveLocked();
}

bool UserDefaults::synchronize() {
    std::lock_guard<std::mutex> lock(mutex_);
    return saveLocked();
}

PlistValue UserDefaults::persistentDomain() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return persistent_;
}

PlistValue UserDefaults::registrationDomain() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return registered_;
}

}  // namespace plat

/*
 * Works out where the program keeps its data and where its bundled resources are. An override set
 * in code comes first, then environment variables, then a built-in default. The overrides are
 * shared state behind one mutex, held just long enough to copy or replace a path. Locations are
 * computed anew on each call, and the sandbox folders are created on the way, so callers need no
 * setup step.
 */
#include "platform/foundation/sandbox.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace plat {
namespace {

// Function-local statics are built on first use, so these paths also work when called during
// static initialization. The two override references below may be used only while this mutex is
// held.
std::mutex& stateMutex() {
    static std::mutex m;
    return m;
}

fs::path& rootOverride() {
    static fs::path p;
    return p;
}

fs::path& bundleOverride() {
    static fs::path p;
    return p;
}

// An unset variable and an empty one give the same result, so both fall through to the next
// choice.
std::string envText(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

fs::path defaultRoot() {
    std::string sandbox = envText("APP_SANDBOX");
    if (!sandbox.empty()) return fs::path(sandbox);
    std::string xdg = envText("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is ignored, since it would make the data folder depend on the
    // current directory.
    if (!xdg.empty() && fs::path(xdg).is_absolute()) return fs::path(xdg) / "kuvo";
    std::string home = envText("HOME");
    if (home.empty()) home = "/tmp";
    return fs::path(home) / ".local" / "share" / "kuvo";
}

fs::path ensureFolder(fs::path p) {
    std::error_code ec;
    fs::create_directories(p, ec);  // an existing folder is no error; others surface on use
    return p;
}

fs::path executableFolder() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    // Without a readable link the current directory stands in; the error_code overload keeps a
    // failure there from throwing.
    if (ec || exe.empty()) return fs::current_path(ec);
    return exe.parent_path();
}

}  // namespace

fs::path Sandbox::root() {
    fs::path r;
    {
        std::lock_guard<std::mutex> lock(stateMutex());
        r = rootOverride();
    }
    // An empty override means none, so setRoot({}) restores the default. Creating the folder
    // happens outside the lock.
    if (r.empty()) r = defaultRoot();
    return ensureFolder(r);
}

void Sandbox::setRoot(const fs::path& root) {
    std::lock_guard<std::mutex> lock(stateMutex());
    rootOverride() = root;
}

fs::path Sandbox::documents() { return ensureFolder(root() / "Documents"); }
fs::path Sandbox::library() { return ensureFolder(root() / "Library"); }
fs::path Sandbox::caches() { return ensureFolder(root() / "Library" / "Caches"); }
fs::path Sandbox::preferences() { return ensureFolder(root() / "Library" / "Preferences"); }
fs::path Sandbox::tmp() { return ensureFolder(root() / "tmp"); }

fs::path Bundle::path() {
    {
        std::lock_guard<std::mutex> lock(stateMutex());
        // The copy for the return value is made before the lock is released.
        if (!bundleOverride().empty()) return bundleOverride();
    }
    std::string env = envText("APP_BUNDLE");
    if (!env.empty()) return fs::path(env);
    return executableFolder();
}

void Bundle::setPath(const fs::path& path) {
    std::lock_guard<std::mutex> lock(stateMutex());
    bundleOverride() = path;
}

std::optional<fs::path> Bundle::pathForResource(std::string_view name, std::string_view type) {
    if (name.empty()) return std::nullopt;
    std::string file(name);
    if (!type.empty()) {
        // "logo" with "png" or with ".png" both give "logo.png".
        if (type.front() != '.') file.push_back('.');
        file.append(type);
    }
    // A resource name is relative to the bundle and must stay inside it.
    fs::path rel = fs::path(file).lexically_normal();
    // Normalizing has already folded inner steps: "a/../b.txt" is now "b.txt" and passes, while
    // "a/../../b" is "../b" and is refused. The empty test must come before begin() is
    // dereferenced.
    if (rel.is_absolute() || rel.empty() || *rel.begin() == "..") return std::nullopt;
    for (const auto& part : rel)
        if (part == "..") return std::nullopt;
    fs::path full = path() / rel;
    std::error_code ec;
    // Folders and missing files both give an absent result; the error_code keeps lookup errors
    // from throwing.
    if (!fs::is_regular_file(full, ec)) return std::nullopt;
    return full;
}

}  // namespace plat

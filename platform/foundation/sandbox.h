#pragma once
// The application's private folders and its read-only resource bundle.

#include <filesystem>
#include <optional>
#include <string_view>

namespace plat {

// The writable per-application folder tree. The root is, in order: the folder
// given to setRoot(), the environment variable APP_SANDBOX, $XDG_DATA_HOME/kuvo,
// ~/.local/share/kuvo. Every accessor creates its folder on first use.
class Sandbox {
public:
    static std::filesystem::path root();
    // An empty path clears the override, so the environment decides again.
    static void setRoot(const std::filesystem::path& root);

    static std::filesystem::path documents();    // <root>/Documents
    static std::filesystem::path library();      // <root>/Library
    static std::filesystem::path caches();       // <root>/Library/Caches
    static std::filesystem::path preferences();  // <root>/Library/Preferences
    static std::filesystem::path tmp();          // <root>/tmp
};

// The read-only folder holding the configuration, images and fonts. The path is,
// in order: the folder given to setPath(), the environment variable APP_BUNDLE,
// the folder of the running executable.
class Bundle {
public:
    static std::filesystem::path path();
    // An empty path clears the override.
    static void setPath(const std::filesystem::path& path);

    // "<bundle>/<name>.<type>" (or "<bundle>/<name>" when type is empty) when
    // that file exists. Names that would leave the bundle folder are refused.
    static std::optional<std::filesystem::path> pathForResource(std::string_view name,
                                                                std::string_view type);
};

}  // namespace plat

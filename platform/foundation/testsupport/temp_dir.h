#pragma once
// Temporary folders for tests. Each test process gets folders of its own, so tests that
// ctest runs side by side never write the same file.
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace plat::test {

// A fresh folder under the system's temporary folder, removed with the object.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "kuvo-test") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("no temporary folder");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// One folder for the whole test process, removed when the process ends. Ends in '/'.
inline const std::string& ProcessTempDir() {
  static const TempDir dir("kuvo-process");
  static const std::string path = dir.path().string() + "/";
  return path;
}

}  // namespace plat::test

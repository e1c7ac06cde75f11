#include "platform/reachability/vendor_identifier.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cctype>
#include <fstream>
#include <map>
#include <mutex>

#include "platform/foundation/file_util.h"
#include "platform/foundation/sandbox.h"

namespace plat {
namespace {

constexpr const char* kFileName = "vendor-identifier";

struct State {
  std::mutex mu;
  std::optional<std::string> testValue;
  // Identifiers made in this process whose file could not be written, by sandbox root.
  std::map<std::string, std::string> unsaved;
};

State& state() {
  static State* s = new State();
  return *s;
}

bool wellFormed(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}


}  // namespace

std::string VendorIdentifier::identifierForVendor() {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (s.testValue) return *s.testValue;
  std::filesystem::path file = Sandbox::library() / kFileName;
  {
    std::ifstream in(file);
    std::string text;
    if (in && std::getline(in, text) && wellFormed(text)) return text;
  }
  std::string root = Sandbox::root().string();
  auto kept = s.unsaved.find(root);
  if (kept != s.unsaved.end()) return kept->second;
  uuid_t id;
  uuid_generate_random(id);
  char out[37] = {};
  uuid_unparse_upper(id, out);
  std::string text(out);
  if (!plat::writeFileAtomically(file, text)) s.unsaved[root] = text;
  return text;
}

void VendorIdentifier::setForTesting(std::optional<std::string> identifier) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.testValue = std::move(identifier);
}

}  // namespace plat

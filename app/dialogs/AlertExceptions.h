// The programming errors of the alert controller, raised as the platform's
// internal-inconsistency exception.
#pragma once

#include <stdexcept>
#include <string>

inline constexpr const char* kInternalInconsistencyException = "NSInternalInconsistencyException";

class InternalInconsistencyException : public std::logic_error {
 public:
  explicit InternalInconsistencyException(const std::string& reason) : std::logic_error(reason) {}
  const char* name() const { return kInternalInconsistencyException; }
  std::string reason() const { return what(); }
};

// The identifier for the vendor: a random UUID made on first use and kept in the
// sandbox's Library folder (file 0600), so every run of the application answers the
// same one until the sandbox is removed. Written in the phone's text form: upper-case
// hexadecimal digits in the groups 8-4-4-4-12.
#pragma once

#include <optional>
#include <string>

namespace plat {

class VendorIdentifier {
 public:
  static std::string identifierForVendor();
  // Tests: answer this text instead (nothing: back to the stored one).
  static void setForTesting(std::optional<std::string> identifier);
};

}  // namespace plat

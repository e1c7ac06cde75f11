// Pattern checks of the typed value. Kept in a file of its own: libstdc++'s
// <regex> draws false maybe-uninitialized reports from GCC's optimiser, which
// the build silences for this file only.
#include <regex>

#include "keyboard/CryptoKernel/Src/KernelDefs.h"
#include "keyboard/Log/LogWriter.h"
#include "keyboard/SIPHandleInternal.h"

namespace sipinternal {

int32_t CheckRegexMatch(const char* pszReg, const char* pszString, bool* pIsMatch) {
  const char* function = "CheckRegexMatch";
  const char* step = nullptr;
  if (pszReg == nullptr) step = "Check pszReg";
  else if (pszString == nullptr) step = "Check pszString";
  else if (pIsMatch == nullptr) step = "Check pIsMatch";
  if (step != nullptr) {
    LogStepFailure(function, step, KERNEL_ERR_INVALID_PARAMETER);
    return KERNEL_ERR_INVALID_PARAMETER;
  }
  try {
    std::regex pattern(pszReg, std::regex::ECMAScript);
    *pIsMatch = std::regex_match(pszString, pattern);
  } catch (const std::exception&) {
    LogStepFailure(function, "std::regex_match throw exception, maybe regex is invalid", SIPHANDLE_ERR_REGEX);
    return SIPHANDLE_ERR_REGEX;
  }
  return SIPHANDLE_OK;
}

}  // namespace sipinternal

/*
 * Places the log under the sandbox's documents folder and opens it there with the header's file
 * cap.
 */
#include "keyboard/KeyboardLog.h"

#include "keyboard/Log/LogWriter.h"
#include "platform/foundation/sandbox.h"

std::filesystem::path KeyboardLogPath() { return plat::Sandbox::documents() / "Log" / "VEVOLog.log"; }

int32_t OpenKeyboardLog() { return InitializeLogWriter(KeyboardLogPath().c_str(), kKeyboardLogFileCap); }

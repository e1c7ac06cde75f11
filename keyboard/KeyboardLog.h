// Opens the keyboard's log: "Log/VEVOLog.log" in the application's Documents
// folder with a file cap of 102400 bytes. The first secure field of the
// process calls it; later calls are refused by the log and change nothing.
#pragma once

#include <cstdint>
#include <filesystem>

constexpr int32_t kKeyboardLogFileCap = 102400;

std::filesystem::path KeyboardLogPath();
int32_t OpenKeyboardLog();

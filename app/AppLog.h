// The application's diagnostic log (standard error, and a sink tests can read).
#pragma once

#include <functional>
#include <string>
#include <string_view>

void appLog(std::string_view line);
// Receives every line too (tests, the demo's transcript); empty: none.
void setAppLogSink(std::function<void(const std::string&)> sink);
// Silences standard error (the sink still gets every line).
void setAppLogQuiet(bool quiet);

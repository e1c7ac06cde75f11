/*
 * Sends each log line to standard error and to an optional sink, with one mutex guarding both
 * settings.
 */
#include "app/AppLog.h"

#include <cstdio>
#include <mutex>

namespace {
std::mutex gMutex;
std::function<void(const std::string&)> gSink;
bool gQuiet = false;
}  // namespace

void appLog(std::string_view line) {
  std::function<void(const std::string&)> sink;
  bool quiet;
  {
    // The lock covers only the copying, so a sink may itself call appLog or setAppLogSink without
    // deadlock.
    std::lock_guard lock(gMutex);
    sink = gSink;
    quiet = gQuiet;
  }
  std::string text(line);
  if (!quiet) std::fprintf(stderr, "[kuvo] %s\n", text.c_str());
  if (sink) sink(text);
}

void setAppLogSink(std::function<void(const std::string&)> sink) {
  std::lock_guard lock(gMutex);
  gSink = std::move(sink);
}

void setAppLogQuiet(bool quiet) {
  std::lock_guard lock(gMutex);
  gQuiet = quiet;
}

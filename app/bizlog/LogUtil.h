// The two small text files kept in Documents: "KUVO_Log.txt", the business log (lines
// about failed uploads and the failures shown to the customer; emptied when the broker's
// server confirms a log upload), and "KUVO_Temp.txt", the branch the customer chose, one
// record "first#second" without a line end.
//
// Every operation is a class operation on the main thread. File-system errors are not
// reported: a write that cannot open its file writes nothing; a missing or unreadable
// file reads as absent, which counts as blank.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "app/BridgeFeatures.h"

class LogUtil {
 public:
  static constexpr const char* kLogFileName = "KUVO_Log.txt";
  static constexpr const char* kBranchFileName = "KUVO_Temp.txt";
  // The business log is started afresh once a new line would take it past this size.
  static constexpr std::size_t kLogFileLimit = 256 * 1024;

  static std::filesystem::path getDocumentDirectory();
  // The file's path in Documents; the file is created empty when it does not exist.
  // A name that is not a plain file name gives an empty path and touches nothing.
  static std::filesystem::path createFile(const std::string& name);
  static void createFiles();
  // Writes the text's bytes with no line end added: at the end of the file when
  // appending, else as the whole new content (written to a temporary file that then
  // replaces the old one, so an interrupted write leaves the old content intact).
  static void writeFile(const std::string& name, const std::string& text, bool append);
  static void writeBranchInfo(const std::string& first, const std::string& second);
  // The content of the branch file (UTF-8, or GB18030 turned into UTF-8), or nothing.
  static std::optional<std::string> readBranchInfo();
  // The two branch texts of a saved record, split at its first "#" (so a "#" in the
  // second text survives); nothing when the record holds no "#".
  static std::optional<std::pair<std::string, std::string>> splitBranchInfo(const std::string& record);
  // Appends "[yyyy-mm-dd hh:mm:ss] line\n" to the business log; line ends inside the
  // line become blanks, so one call is always one line.
  static void writeBusinessLog(const std::string& line);
  // Removes the file when it exists, then creates it empty.
  static void clearFile(const std::string& name);
  static void clearLogFile();
  // Whether the file's content is blank (absent, or only white space and line ends).
  static bool isLogFileEmpty();
  static bool isMobileEmpty();
  static std::filesystem::path getLogFilePath();
  static std::filesystem::path getMobileFilePath();
};

// The business log as the bridge reaches it (saveBranchInfo, nearbyBranch).
class LogUtilBusinessLog : public BusinessLog {
 public:
  void writeBranchInfo(const std::string& first, const std::string& second) override;
  std::optional<std::string> readBranchInfo() override;
};

#pragma once
// JSON helpers over jsoncpp. Text stays UTF-8 (no \u escapes for non-ASCII).

#include <json/json.h>

#include <optional>
#include <string>
#include <string_view>

namespace plat {

// Absent on malformed JSON or trailing garbage.
std::optional<Json::Value> parseJson(std::string_view text);
// No white space: {"a":1,"b":"x"}
std::string writeJsonCompact(const Json::Value& v);
// Indented by two spaces.
std::string writeJsonPretty(const Json::Value& v);

}  // namespace plat

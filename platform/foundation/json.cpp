/*
 * Turns text into a jsoncpp value and back, building a new reader or writer with explicit settings
 * on each call, so calls share no state. Parse failures come back as an absent value, and the
 * parser's error text is dropped.
 */
#include "platform/foundation/json.h"

#include <memory>
#include <sstream>
#include <stdexcept>

namespace plat {
namespace {

std::string write(const Json::Value& v, const char* indentation) {
    Json::StreamWriterBuilder builder;
    // An empty indentation makes the writer leave out line breaks as well as blanks.
    builder["indentation"] = indentation;
    builder["emitUTF8"] = true;
    builder["commentStyle"] = "None";
    std::unique_ptr<Json::StreamWriter> writer(builder.newStreamWriter());
    std::ostringstream out;
    writer->write(v, &out);
    return out.str();
}

}  // namespace

std::optional<Json::Value> parseJson(std::string_view text) {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    // Without this, the parser would accept "{} trailing" and ignore the rest.
    builder["failIfExtra"] = true;
    // Nesting deeper than this makes the parser throw, hence the try block.
    builder["stackLimit"] = 256;  // bounds recursion on untrusted input
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    try {
        if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) return std::nullopt;
    } catch (const std::exception&) {  // the nesting limit is reported by an exception
        return std::nullopt;
    }
    return root;
}

std::string writeJsonCompact(const Json::Value& v) { return write(v, ""); }

std::string writeJsonPretty(const Json::Value& v) { return write(v, "  "); }

}  // namespace plat

/*
 * Converts a MEDIA_INFO record to and from a JSON object. Parsing works on a copy of the caller's
 * record and stores it back once the three members were read, so a failed parse leaves the
 * caller's record as it was. Building goes the other way, through a string that is then cut to the
 * caller's buffer.
 */
#include "coresdk/core/room/MediaInfo.h"

#include <json/json.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>

namespace {

// A member as a u32: a number, or a text holding a decimal number.
bool ReadMember(const Json::Value& root, const char* name, uint32_t* out)
{
    if (!root.isMember(name)) return true;
    const Json::Value& v = root[name];
    if (v.isUInt()) {
        *out = v.asUInt();
        return true;
    }
    // Negative numbers only, since isUInt has already taken those from 0 up.
    if (v.isInt()) {
        *out = static_cast<uint32_t>(v.asInt());
        return true;
    }
    if (v.isString()) {
        const std::string s = v.asString();
        char* end = nullptr;
        unsigned long long n = std::strtoull(s.c_str(), &end, 10);
        // The whole text must be used up: "five" stops at its first letter and fails.
        if (s.empty() || end == nullptr || *end != '\0') return false;
        *out = static_cast<uint32_t>(n);
        return true;
    }
    return false;
}

}  // namespace

int parseMediaInfoJson(const char* text, MEDIA_INFO* out)
{
    if (text == nullptr || out == nullptr) return 255;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    const size_t len = std::strlen(text);
    if (!reader->parse(text, text + len, &root, &errors) || !root.isObject()) return 255;
    MEDIA_INFO r = *out;
    r.bySize = sizeof(MEDIA_INFO);
    // Locals, because fields of a packed struct may be misaligned and must not be passed as
    // uint32_t pointers.
    uint32_t flags = r.dwFlags, video = r.dwVideoCodec, audio = r.dwAudioCodec;
    if (!ReadMember(root, "Flags", &flags) || !ReadMember(root, "VCodec", &video) ||
        !ReadMember(root, "ACodec", &audio))
        return 5;
    r.dwFlags = flags;
    r.dwVideoCodec = video;
    r.dwAudioCodec = audio;
    *out = r;
    return 0;
}

size_t buildMediaInfoJson(const MEDIA_INFO& record, char* buffer, size_t size)
{
    if (buffer == nullptr || size == 0) return 0;
    Json::Value root(Json::objectValue);
    root["Flags"] = Json::UInt(record.dwFlags);
    root["VCodec"] = Json::UInt(record.dwVideoCodec);
    root["ACodec"] = Json::UInt(record.dwAudioCodec);
    Json::StyledWriter writer;
    const std::string text = writer.write(root);
    snprintf(buffer, size, "%s", text.c_str());
    // After a cut this is the length stored, at most size - 1.
    return std::strlen(buffer);
}

#pragma once
// Property lists (XML and binary) as an ordered value tree.

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plat {

// One node of a property list. Dictionaries keep their keys in file (or
// insertion) order; looking up a missing key or index gives a null node, so
// chains like value["servers"][1]["indexUrl"] are safe.
class PlistValue {
public:
    enum class Type { Null, Boolean, Integer, Real, String, Data, Date, Array, Dictionary };
    using Entry = std::pair<std::string, PlistValue>;
    using Array = std::vector<PlistValue>;
    using Dictionary = std::vector<Entry>;
    using Bytes = std::vector<std::uint8_t>;

    PlistValue() = default;
    PlistValue(bool b);
    PlistValue(int v);
    PlistValue(long v);
    PlistValue(long long v);
    PlistValue(unsigned v);
    PlistValue(unsigned long v);       // values above the int64 range clamp
    PlistValue(unsigned long long v);
    PlistValue(double v);
    PlistValue(std::string s);
    PlistValue(std::string_view s);
    PlistValue(const char* s);  // nullptr gives a null node
    PlistValue(Bytes data);

    static PlistValue array(Array items = {});
    static PlistValue dictionary(Dictionary entries = {});
    static PlistValue dictionary(std::initializer_list<Entry> entries);
    // Seconds since 2001-01-01 00:00:00 UTC.
    static PlistValue date(double secondsSinceReference);

    Type type() const { return type_; }
    bool isNull() const { return type_ == Type::Null; }
    bool isBoolean() const { return type_ == Type::Boolean; }
    bool isInteger() const { return type_ == Type::Integer; }
    bool isReal() const { return type_ == Type::Real; }
    bool isNumber() const { return isBoolean() || isInteger() || isReal(); }
    bool isString() const { return type_ == Type::String; }
    bool isData() const { return type_ == Type::Data; }
    bool isDate() const { return type_ == Type::Date; }
    bool isArray() const { return type_ == Type::Array; }
    bool isDictionary() const { return type_ == Type::Dictionary; }

    // Exact accessors: the stored value when the node has that type, else 0/""/empty.
    bool asBool() const;
    std::int64_t asInt64() const;   // Integer, or Boolean as 0/1
    double asDouble() const;        // Real, Integer, Boolean or Date
    const std::string& asString() const;
    const Bytes& asData() const;

    // The text when the node is a text, else absent.
    std::optional<std::string> stringValue() const;
    // Integer value of a number or of a numeric text ("12" and 12 give 12); 0 otherwise.
    long long integerValue() const;
    int intValue() const;
    // Number: non-zero. Text: true when, after blanks, sign and leading zeros, it starts
    // with Y, y, T, t or a digit 1-9. Otherwise false.
    bool boolValue() const;
    // Number or numeric text as a double; 0 otherwise.
    double doubleValue() const;

    // Arrays and dictionaries: number of elements; otherwise 0.
    size_t size() const;
    bool empty() const { return size() == 0; }

    // Array access; out of range (or not an array) gives a null node.
    const PlistValue& operator[](size_t index) const;
    const PlistValue& operator[](int index) const;  // negative gives a null node
    const PlistValue& at(size_t index) const { return (*this)[index]; }
    const Array& elements() const;  // empty unless an array
    void append(PlistValue v);      // turns a null node into an array first

    // Dictionary access; a missing key (or not a dictionary) gives a null node.
    const PlistValue& operator[](std::string_view key) const;
    const PlistValue& operator[](const char* key) const { return (*this)[std::string_view(key)]; }
    const PlistValue* find(std::string_view key) const;
    bool contains(std::string_view key) const { return find(key) != nullptr; }
    const Dictionary& entries() const;  // empty unless a dictionary
    std::vector<std::string> keys() const;
    // Replaces the value in place (keeping its position) or appends the key.
    // Turns a null node into a dictionary first.
    void set(std::string_view key, PlistValue v);
    bool remove(std::string_view key);

    bool operator==(const PlistValue& other) const;

private:
    Type type_ = Type::Null;
    bool bool_ = false;
    std::int64_t int_ = 0;
    double real_ = 0.0;
    std::string string_;
    Bytes data_;
    Array array_;
    Dictionary dict_;
};

// Reads an XML or binary property list. Absent when it cannot be parsed.
std::optional<PlistValue> parsePlist(const void* data, size_t length);
std::optional<PlistValue> parsePlist(std::string_view bytes);
std::optional<PlistValue> readPlistFile(const std::filesystem::path& file);

// Writers. Null nodes are left out of arrays and dictionaries (a property list has
// no null); a null root writes nothing and fails.
std::optional<std::string> writePlistXml(const PlistValue& v);
std::optional<std::vector<std::uint8_t>> writePlistBinary(const PlistValue& v);
// Writes XML through a temporary file and a rename, so a reader never sees half a file.
bool writePlistFile(const std::filesystem::path& file, const PlistValue& v);

}  // namespace plat

/*
 * Converts property lists between libplist node trees and PlistValue trees, and implements the
 * value type itself. Reading runs parsePlist, then a structural walk of the object table for
 * binary input, then libplist, then fromNode, which copies the nodes so the libplist tree can be
 * freed. Writing runs toNode, which builds a libplist tree, and then a libplist serializer. In
 * both directions one part that cannot be converted fails the whole conversion, so callers get a
 * complete tree or nothing. PlistValue keeps one field per kind of content, and type_ decides
 * which field counts.
 */
#include "platform/foundation/property_list.h"

#include "platform/foundation/file_util.h"

#include <plist/plist.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <system_error>
#include <unistd.h>

#include "platform/foundation/text.h"

namespace fs = std::filesystem;

namespace plat {
namespace {

// Shared result of failed lookups. It has static storage, so the returned reference stays valid,
// and a further lookup on it comes back here.
const PlistValue& nullNode() {
    static const PlistValue n;
    return n;
}

// Gives asString something to refer to when the node holds no text, since it returns a reference
// and not a copy.
const std::string& emptyString() {
    static const std::string s;
    return s;
}

// Property lists from outside are untrusted: bound the nesting so that a crafted
// file cannot exhaust the stack while it is converted.
constexpr int kMaxDepth = 256;

// plist_t is a plain void pointer, so the owner is a unique_ptr to void with this deleter.
// plist_free releases the node with its children, so only a root may be held this way, not a node
// already inside a container.
struct PlistDeleter {
    void operator()(void* p) const { plist_free(static_cast<plist_t>(p)); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

// Copies a libplist node and its children into a PlistValue, leaving ownership of the node with
// the caller. The root has depth 0 and each container level adds 1, so depth 256 is still
// converted and 257 gives nullopt. That nullopt travels up through the enclosing containers.
std::optional<PlistValue> fromNode(plist_t node, int depth) {
    if (!node || depth > kMaxDepth) return std::nullopt;
    switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            uint8_t b = 0;
            plist_get_bool_val(node, &b);
            return PlistValue(b != 0);
        }
        case PLIST_UINT: {
            // Signed integers are kept as their two's complement in this node type.
            uint64_t u = 0;
            plist_get_uint_val(node, &u);
            // The cast restores the sign: a stored 2^64 - 42 becomes -42.
            return PlistValue(static_cast<long long>(static_cast<int64_t>(u)));
        }
        // UIDs become ordinary integers, so the tree no longer tells them apart from PLIST_UINT
        // nodes.
        case PLIST_UID: {
            uint64_t u = 0;
            plist_get_uid_val(node, &u);
            return PlistValue(static_cast<long long>(static_cast<int64_t>(u)));
        }
        case PLIST_REAL: {
            double d = 0;
            plist_get_real_val(node, &d);
            return PlistValue(d);
        }
        case PLIST_STRING:
        case PLIST_KEY: {
            // The two text kinds differ in ownership: plist_get_string_ptr lends a pointer into
            // the node, which must not be freed, while plist_get_key_val hands out an allocated
            // copy, which must be.
            if (plist_get_node_type(node) == PLIST_STRING) {
                uint64_t len = 0;
                const char* p = plist_get_string_ptr(node, &len);
                return PlistValue(p ? std::string(p, len) : std::string());
            }
            char* s = nullptr;
            plist_get_key_val(node, &s);
            PlistValue v(std::string(s ? s : ""));
            std::free(s);
            return v;
        }
        case PLIST_DATA: {
            char* d = nullptr;
            uint64_t len = 0;
            plist_get_data_val(node, &d, &len);
            PlistValue::Bytes bytes;
            // The bytes are copied because the buffer from libplist is freed on the next line. A
            // null or zero-length buffer leaves an empty Data node.
            if (d && len > 0) bytes.assign(reinterpret_cast<uint8_t*>(d), reinterpret_cast<uint8_t*>(d) + len);
            std::free(d);
            return PlistValue(std::move(bytes));
        }
        case PLIST_DATE: {
            int32_t sec = 0, usec = 0;
            plist_get_date_val(node, &sec, &usec);
            // Seconds and microseconds merge into one double: 10 and 250000 give 10.25. toNode
            // splits them again.
            return PlistValue::date(static_cast<double>(sec) + static_cast<double>(usec) / 1e6);
        }
        case PLIST_ARRAY: {
            PlistValue arr = PlistValue::array();
            uint32_t n = plist_array_get_size(node);
            for (uint32_t i = 0; i < n; ++i) {
                auto item = fromNode(plist_array_get_item(node, i), depth + 1);
                // One item that cannot be converted fails the whole array; skipping it would shift
                // the indexes of those after it.
                if (!item) return std::nullopt;
                arr.append(std::move(*item));
            }
            return arr;
        }
        case PLIST_DICT: {
            PlistValue dict = PlistValue::dictionary();
            plist_dict_iter it = nullptr;
            plist_dict_new_iter(node, &it);
            if (!it) return dict;
            // Held as an optional so that a failing entry can clear it and still leave through the
            // code below the loop, which frees the iterator.
            std::optional<PlistValue> result = std::move(dict);
            for (;;) {
                char* key = nullptr;
                plist_t val = nullptr;
                // Each step allocates a key that must be freed on every way out of the loop body.
                // A null val marks the end of the dictionary.
                plist_dict_next_item(node, it, &key, &val);
                if (!val) {
                    std::free(key);
                    break;
                }
                auto item = fromNode(val, depth + 1);
                if (!item) {
                    std::free(key);
                    result.reset();
                    break;
                }
                // set looks for an existing key first, so a repeated key keeps its first position
                // and takes the later value.
                result->set(key ? key : "", std::move(*item));
                std::free(key);
            }
            std::free(it);
            return result;
        }
        default:
            return std::nullopt;
    }
}

// Builds a libplist node; null values inside containers are skipped.
plist_t toNode(const PlistValue& v, int depth) {
    // A null return means failure as well as a null value. The containers below therefore test
    // isNull before they recurse, and can then treat a null child as an error.
    if (depth > kMaxDepth) return nullptr;
    switch (v.type()) {
        case PlistValue::Type::Null:
            return nullptr;
        case PlistValue::Type::Boolean:
            return plist_new_bool(v.asBool() ? 1 : 0);
        case PlistValue::Type::Integer:
            return plist_new_uint(static_cast<uint64_t>(v.asInt64()));
        case PlistValue::Type::Real:
            return plist_new_real(v.asDouble());
        case PlistValue::Type::String:
            return plist_new_string(v.asString().c_str());
        case PlistValue::Type::Data: {
            const auto& d = v.asData();
            return plist_new_data(reinterpret_cast<const char*>(d.data()), d.size());
        }
        case PlistValue::Type::Date: {
            double s = v.asDouble();
            // Keeps the int32 conversion below defined. NaN fails both comparisons, so it becomes
            // 0 like a value out of range. The strict lower bound also leaves room for the sec -=
            // 1 step.
            if (!(s > -2147483648.0 && s < 2147483647.0)) s = 0;
            auto sec = static_cast<int32_t>(s);
            auto usec = static_cast<int32_t>((s - sec) * 1e6);
            // The cast truncates toward zero, so a negative time leaves a negative fraction. For
            // -1.5, sec is -1 and usec -500000; borrowing a second gives -2 and 500000, which add
            // up to -1.5 again.
            if (usec < 0) {
                sec -= 1;
                usec += 1000000;
            }
            return plist_new_date(sec, usec);
        }
        case PlistValue::Type::Array: {
            plist_t arr = plist_new_array();
            for (const auto& item : v.elements()) {
                if (item.isNull()) continue;
                plist_t child = toNode(item, depth + 1);
                if (!child) {
                    // Appended children belong to arr, so freeing it releases them too. The
                    // dictionary case below relies on the same transfer of ownership.
                    plist_free(arr);
                    return nullptr;
                }
                plist_array_append_item(arr, child);
            }
            return arr;
        }
        case PlistValue::Type::Dictionary: {
            plist_t dict = plist_new_dict();
            for (const auto& [key, item] : v.entries()) {
                if (item.isNull()) continue;
                plist_t child = toNode(item, depth + 1);
                if (!child) {
                    plist_free(dict);
                    return nullptr;
                }
                plist_dict_set_item(dict, key.c_str(), child);
            }
            return dict;
        }
    }
    return nullptr;
}

// Reads an unsigned number with its most significant byte first: 01 02 gives 258. The caller must
// ensure that size bytes are readable and that size is at most 8, or the high bytes are shifted
// out.
uint64_t readBigEndian(const uint8_t* p, size_t size) {
    uint64_t v = 0;
    for (size_t i = 0; i < size; ++i) v = (v << 8) | p[i];
    return v;
}

// libplist aborts the process on a text object of a binary property list that
// holds a NUL character. Walks the object table first and refuses such files (and
// tables it cannot follow) before libplist sees them.
bool binaryPlistIsSafe(const uint8_t* d, size_t n) {
    constexpr size_t kTrailer = 32;
    // The smallest file accepted here has an 8-byte header and the 32-byte trailer, 40 bytes in
    // all. This must come first, because the trailer pointer is computed from the end.
    if (n < 8 + kTrailer) return false;
    const uint8_t* trailer = d + n - kTrailer;
    const size_t offsetSize = trailer[6];
    const uint64_t numObjects = readBigEndian(trailer + 8, 8);
    const uint64_t tableOffset = readBigEndian(trailer + 24, 8);
    const size_t body = n - kTrailer;
    // The offset table must start after the header and no later than the trailer. This also keeps
    // body - tableOffset below from wrapping, and the entry width within what readBigEndian can
    // hold.
    if (offsetSize == 0 || offsetSize > 8 || tableOffset < 8 || tableOffset > body) return false;
    // Dividing instead of multiplying avoids overflow from a huge numObjects. With body 108,
    // tableOffset 100 and offsetSize 2, at most 4 objects fit.
    if (numObjects > (body - tableOffset) / offsetSize) return false;
    for (uint64_t i = 0; i < numObjects; ++i) {
        uint64_t off = readBigEndian(d + tableOffset + i * offsetSize, offsetSize);
        // Objects must lie between the header and the offset table, which makes reading d[off]
        // valid.
        if (off < 8 || off >= tableOffset) return false;
        const uint8_t marker = d[off];
        const unsigned type = marker >> 4;
        // High nibble 5 is single-byte text and 6 is UTF-16 text. Dictionary keys are text objects
        // with their own table entry, so they are covered without following any container.
        if (type != 0x5 && type != 0x6) continue;
        uint64_t count = marker & 0x0F;
        uint64_t p = off + 1;
        // A low nibble of 15 means that the length follows as an integer object, whose own low
        // nibble n gives a width of 2^n bytes. For 5F 10 14 the width is 1 and the count is 20,
        // and p moves on by 2 to the first character.
        if (count == 0x0F) {
            if (p >= tableOffset || (d[p] >> 4) != 0x1) return false;
            size_t size = size_t(1) << (d[p] & 0x0F);
            // p is already known to be below tableOffset, so this subtraction cannot wrap.
            if (size > 8 || tableOffset - p - 1 < size) return false;
            count = readBigEndian(d + p + 1, size);
            p += 1 + size;
        }
        // A UTF-16 count is in two-byte units, so it must be checked before doubling: a wrapped
        // product could pass the bounds test below.
        if (type == 0x6 && count > std::numeric_limits<uint64_t>::max() / 2) return false;
        const uint64_t bytes = type == 0x5 ? count : count * 2;
        // Testing p first guards the subtraction. An empty text that ends exactly at the table is
        // accepted.
        if (p > tableOffset || bytes > tableOffset - p) return false;
        if (type == 0x5) {
            if (std::memchr(d + p, 0, bytes)) return false;
        } else {
            // A NUL here is a whole unit of two zero bytes. A single zero byte is normal, as in 00
            // 41 for the letter A.
            for (uint64_t k = 0; k < bytes; k += 2)
                if (d[p + k] == 0 && d[p + k + 1] == 0) return false;
        }
    }
    return true;
}

// Judges only the first character left after blanks, one sign and leading zeros. " -007" stops at
// 7 and is true; "0.5" stops at the point and is false; "--1" stops at the second sign and is
// false.
bool textBool(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' ||
                            s[i] == '\v' || s[i] == '\f'))
        ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    while (i < s.size() && s[i] == '0') ++i;
    if (i >= s.size()) return false;
    char c = s[i];
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

}  // namespace

PlistValue::PlistValue(bool b) : type_(Type::Boolean), bool_(b) {}
PlistValue::PlistValue(int v) : type_(Type::Integer), int_(v) {}
PlistValue::PlistValue(long v) : type_(Type::Integer), int_(v) {}
PlistValue::PlistValue(long long v) : type_(Type::Integer), int_(v) {}
PlistValue::PlistValue(unsigned v) : type_(Type::Integer), int_(v) {}
PlistValue::PlistValue(unsigned long v)
    : type_(Type::Integer),
      int_(v > static_cast<unsigned long>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(v)) {}
// Clamping keeps large values positive: 2^63 becomes 2^63 - 1, where a plain cast would turn it
// into the lowest negative number.
PlistValue::PlistValue(unsigned long long v)
    : type_(Type::Integer),
      int_(v > static_cast<unsigned long long>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(v)) {}
PlistValue::PlistValue(double v) : type_(Type::Real), real_(v) {}
PlistValue::PlistValue(std::string s) : type_(Type::String), string_(std::move(s)) {}
PlistValue::PlistValue(std::string_view s) : type_(Type::String), string_(s) {}
// Needed besides the string constructors: without it a text literal would pick the bool
// constructor, since pointer to bool is a built-in conversion and wins over one through a class.
PlistValue::PlistValue(const char* s) {
    if (s) {
        type_ = Type::String;
        string_ = s;
    }
}
PlistValue::PlistValue(Bytes data) : type_(Type::Data), data_(std::move(data)) {}

PlistValue PlistValue::array(Array items) {
    PlistValue v;
    v.type_ = Type::Array;
    v.array_ = std::move(items);
    return v;
}

// Goes through set instead of moving the vector in, so duplicate keys collapse: a=1, b=2, a=3
// gives a=3, b=2.
PlistValue PlistValue::dictionary(Dictionary entries) {
    PlistValue v;
    v.type_ = Type::Dictionary;
    for (auto& [k, val] : entries) v.set(k, std::move(val));
    return v;
}

// Elements of an initializer_list are const, so the values are copied here and not moved.
PlistValue PlistValue::dictionary(std::initializer_list<Entry> entries) {
    PlistValue v;
    v.type_ = Type::Dictionary;
    for (const auto& [k, val] : entries) v.set(k, val);
    return v;
}

PlistValue PlistValue::date(double secondsSinceReference) {
    PlistValue v;
    v.type_ = Type::Date;
    v.real_ = secondsSinceReference;
    return v;
}

// Strict, unlike boolValue: an Integer node holding 1 gives false here and true there.
bool PlistValue::asBool() const {
    if (type_ == Type::Boolean) return bool_;
    return false;
}

std::int64_t PlistValue::asInt64() const {
    if (type_ == Type::Integer) return int_;
    if (type_ == Type::Boolean) return bool_ ? 1 : 0;
    return 0;
}

double PlistValue::asDouble() const {
    switch (type_) {
        case Type::Real:
        case Type::Date:
            return real_;
        case Type::Integer:
            return static_cast<double>(int_);
        case Type::Boolean:
            return bool_ ? 1.0 : 0.0;
        default:
            return 0.0;
    }
}

const std::string& PlistValue::asString() const {
    return type_ == Type::String ? string_ : emptyString();
}

const PlistValue::Bytes& PlistValue::asData() const {
    static const Bytes empty;
    return type_ == Type::Data ? data_ : empty;
}

std::optional<std::string> PlistValue::stringValue() const {
    if (type_ == Type::String) return string_;
    return std::nullopt;
}

long long PlistValue::integerValue() const {
    switch (type_) {
        case Type::Integer:
            return int_;
        case Type::Boolean:
            return bool_ ? 1 : 0;
        case Type::Real: {
            // NaN is the one value not equal to itself. It and the two range limits must be dealt
            // with before the cast, which is undefined for values that do not fit. The limit is
            // 2^63; in between, the cast drops the fraction, so -2.9 gives -2.
            if (!(real_ == real_)) return 0;
            if (real_ >= 9.2233720368547758e18) return std::numeric_limits<long long>::max();
            if (real_ <= -9.2233720368547758e18) return std::numeric_limits<long long>::min();
            return static_cast<long long>(real_);
        }
        case Type::String:
            return text::longLongValue(string_);
        default:
            return 0;
    }
}

int PlistValue::intValue() const {
    // Text goes to its own int parser and does not pass through integerValue. Other kinds saturate
    // below, so 5000000000 gives 2147483647.
    if (type_ == Type::String) return text::intValue(string_);
    long long v = integerValue();
    if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
    if (v < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
    return static_cast<int>(v);
}

bool PlistValue::boolValue() const {
    switch (type_) {
        case Type::Boolean:
            return bool_;
        case Type::Integer:
            return int_ != 0;
        case Type::Real:
            return real_ != 0.0;
        case Type::String:
            return textBool(string_);
        default:
            return false;
    }
}

double PlistValue::doubleValue() const {
    if (type_ == Type::String) return text::doubleValue(string_);
    // A date is not a number here, although asDouble would return its seconds.
    if (type_ == Type::Date) return 0.0;
    return asDouble();
}

size_t PlistValue::size() const {
    if (type_ == Type::Array) return array_.size();
    if (type_ == Type::Dictionary) return dict_.size();
    return 0;
}

const PlistValue& PlistValue::operator[](size_t index) const {
    if (type_ != Type::Array || index >= array_.size()) return nullNode();
    return array_[index];
}

// An exact match for int indexes. Without it v[0] would be ambiguous between size_t and const
// char*, because a literal 0 is also a null pointer constant.
const PlistValue& PlistValue::operator[](int index) const {
    if (index < 0) return nullNode();
    return (*this)[static_cast<size_t>(index)];
}

const PlistValue::Array& PlistValue::elements() const {
    static const Array empty;
    return type_ == Type::Array ? array_ : empty;
}

// On a node that is neither null nor an array, the value is dropped without notice.
void PlistValue::append(PlistValue v) {
    if (type_ == Type::Null) type_ = Type::Array;
    if (type_ != Type::Array) return;
    array_.push_back(std::move(v));
}

const PlistValue& PlistValue::operator[](std::string_view key) const {
    const PlistValue* v = find(key);
    return v ? *v : nullNode();
}

// Linear search that keeps file order at the cost of speed. The pointer leads into dict_, so a
// later set that adds a key, or a remove, can invalidate it.
const PlistValue* PlistValue::find(std::string_view key) const {
    if (type_ != Type::Dictionary) return nullptr;
    for (const auto& e : dict_)
        if (e.first == key) return &e.second;
    return nullptr;
}

const PlistValue::Dictionary& PlistValue::entries() const {
    static const Dictionary empty;
    return type_ == Type::Dictionary ? dict_ : empty;
}

std::vector<std::string> PlistValue::keys() const {
    std::vector<std::string> out;
    for (const auto& e : entries()) out.push_back(e.first);
    return out;
}

// Keeps keys unique by searching before it appends, so filling a dictionary takes quadratic time.
// On other non-null kinds the call has no effect.
void PlistValue::set(std::string_view key, PlistValue v) {
    if (type_ == Type::Null) type_ = Type::Dictionary;
    if (type_ != Type::Dictionary) return;
    for (auto& e : dict_) {
        if (e.first == key) {
            e.second = std::move(v);
            return;
        }
    }
    dict_.emplace_back(std::string(key), std::move(v));
}

bool PlistValue::remove(std::string_view key) {
    if (type_ != Type::Dictionary) return false;
    for (auto it = dict_.begin(); it != dict_.end(); ++it) {
        if (it->first == key) {
            // Erasing from the vector shifts later entries down, so the remaining keys keep their
            // order.
            dict_.erase(it);
            return true;
        }
    }
    return false;
}

// Kinds must match, so Integer 1 differs from Real 1.0. Dictionaries compare as sequences: equal
// entries in another order are unequal.
bool PlistValue::operator==(const PlistValue& o) const {
    if (type_ != o.type_) return false;
    switch (type_) {
        case Type::Null:
            return true;
        case Type::Boolean:
            return bool_ == o.bool_;
        case Type::Integer:
            return int_ == o.int_;
        case Type::Real:
        case Type::Date:
            return real_ == o.real_;
        case Type::String:
            return string_ == o.string_;
        case Type::Data:
            return data_ == o.data_;
        case Type::Array:
            return array_ == o.array_;
        case Type::Dictionary:
            return dict_ == o.dict_;
    }
    return false;
}

std::optional<PlistValue> parsePlist(const void* data, size_t length) {
    // libplist takes a 32-bit length, so longer input is refused here and not cut short by the
    // cast below.
    if (!data || length == 0 || length > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    const auto* bytes = static_cast<const uint8_t*>(data);
    // Must run before plist_from_memory. Input without the binary signature goes straight to
    // libplist.
    if (length >= 6 && std::memcmp(bytes, "bplist", 6) == 0 && !binaryPlistIsSafe(bytes, length))
        return std::nullopt;
    plist_t root = nullptr;
    plist_from_memory(static_cast<const char*>(data), static_cast<uint32_t>(length), &root);
    if (!root) return std::nullopt;
    // Frees the libplist tree on return, which is possible because fromNode copies what it keeps.
    PlistPtr guard(root);
    return fromNode(root, 0);
}

std::optional<PlistValue> parsePlist(std::string_view bytes) {
    return parsePlist(bytes.data(), bytes.size());
}

std::optional<PlistValue> readPlistFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    // The extra parentheses around the first argument stop this from being parsed as a function
    // declaration.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return parsePlist(bytes);
}

std::optional<std::string> writePlistXml(const PlistValue& v) {
    plist_t node = toNode(v, 0);
    if (!node) return std::nullopt;
    PlistPtr guard(node);
    char* xml = nullptr;
    uint32_t len = 0;
    plist_to_xml(node, &xml, &len);
    if (!xml) return std::nullopt;
    std::string out(xml, len);
    // The text is copied into out first, because this buffer belongs to libplist and goes back
    // through its own release function.
    plist_to_xml_free(xml);
    return out;
}

std::optional<std::vector<std::uint8_t>> writePlistBinary(const PlistValue& v) {
    plist_t node = toNode(v, 0);
    if (!node) return std::nullopt;
    PlistPtr guard(node);
    char* bin = nullptr;
    uint32_t len = 0;
    plist_to_bin(node, &bin, &len);
    if (!bin) return std::nullopt;
    std::vector<std::uint8_t> out(reinterpret_cast<uint8_t*>(bin), reinterpret_cast<uint8_t*>(bin) + len);
    plist_to_bin_free(bin);
    return out;
}

bool writePlistFile(const fs::path& file, const PlistValue& v) {
    // Conversion comes before any disk access, so a value that cannot be written leaves folders
    // and the existing file untouched.
    auto xml = writePlistXml(v);
    if (!xml) return false;
    std::error_code ec;
    if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
    return writeFileAtomically(file, *xml, 0644);
}

}  // namespace plat

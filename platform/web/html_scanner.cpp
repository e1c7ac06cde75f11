/*
 * Reads HTML in one forward pass and, without building a tree, picks out the title, the scripts,
 * the iframes and the elements that have an id or are form fields or frames. A stack of open
 * elements stands in for the tree: text found between tags is decoded and added to the recorded
 * elements on it. Script, style, textarea and title bodies are taken whole, up to their closing
 * tag. Broken markup raises no error; an unfinished construct simply runs to the end of the input.
 * The caller's limits bound the work and the result, and truncated reports input or content
 * dropped for them.
 */
#include "platform/web/html_scanner.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>

namespace plat::html {
namespace {

// A fixed set of characters, so the result does not depend on the locale as std::isspace does.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// bytes of UTF-8 text can have where char is signed.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Zero, surrogates and values above 0x10FFFF cannot stand as text and become U+FFFD, so a caller
// may pass an unchecked number. Each form puts the high bits in the lead byte and six bits in each
// following one: 0xE9 gives 0xC0 | 3 and 0x80 | 0x29, the bytes C3 A9.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// These elements have no end tag. If they were pushed on the stack, they would stay open and
// gather text until an enclosing element closed. The tag must already be in lower case.
bool isVoid(const std::string& tag) {
  static const char* const kVoid[] = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link",
                                      "meta", "param", "source", "track", "wbr"};
  for (const char* v : kVoid) {
    if (tag == v) return true;
  }
  return false;
}

// Inside these elements a '<' does not start a tag, so a script with "a<b" must not go through the
// tag scanner. The tag must be in lower case.
bool isRawText(const std::string& tag) {
  return tag == "script" || tag == "style" || tag == "textarea" || tag == "title";
}

// An empty type counts as JavaScript, and parameters are cut off first: "text/javascript;
// charset=utf-8" is compared as "text/javascript". Types such as "module" or "application/json"
// give false.
bool isJavaScriptType(const std::string& type) {
  std::string t = lower(type);
  size_t semi = t.find(';');
  if (semi != std::string::npos) t = t.substr(0, semi);
  while (!t.empty() && isSpace(t.back())) t.pop_back();
  return t.empty() || t == "text/javascript" || t == "application/javascript" || t == "text/ecmascript" ||
         t == "application/ecmascript" || t == "application/x-javascript";
}

// Case-insensitive search for "</tag" from pos.
size_t findClose(std::string_view s, size_t pos, const std::string& tag) {
  while (pos < s.size()) {
    size_t lt = s.find("</", pos);
    if (lt == std::string_view::npos) return std::string_view::npos;
    // The tag must be given in lower case, as only the text is lowered. The length test keeps the
    // comparison within the input, and the character after the name must end it, so "</scripts>"
    // does not close a script. The result is the position of the '<', where the body ends.
    if (lt + 2 + tag.size() <= s.size() && lower(s.substr(lt + 2, tag.size())) == tag) {
      size_t after = lt + 2 + tag.size();
      if (after == s.size() || isSpace(s[after]) || s[after] == '>' || s[after] == '/') return lt;
    }
    pos = lt + 2;
  }
  return std::string_view::npos;
}

// An element that is open at the current position. Those that are not recorded are kept too,
// because end tags are matched against them. The link is an index and not a pointer because the
// elements vector may move its contents as it grows.
struct Open {
  std::string tag;
  long recorded = -1;  // index into elements or -1
};

}  // namespace

// Replaces numeric references and six named ones. For anything else only the '&' is copied and the
// scan goes on behind it, so "&copy;" comes out unchanged. Output is not read again: "&amp;lt;"
// becomes "&lt;" and not "<".
std::string decodeEntities(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] != '&') {
      out += t[i];
      continue;
    }
    size_t semi = t.find(';', i + 1);
    // The name between '&' and ';' may have at most 11 characters. Without the bound a bare '&'
    // would be paired with a semicolon much further on in the text.
    if (semi == std::string_view::npos || semi - i > 12) {
      out += '&';
      continue;
    }
    std::string_view name = t.substr(i + 1, semi - i - 1);
    if (!name.empty() && name[0] == '#') {
      uint32_t cp = 0;
      bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
      size_t k = hex ? 2 : 1;
      // "&#;" and "&#x;" have no digits and are kept as text.
      if (k >= name.size()) {
        out += '&';
        continue;
      }
      bool ok = true;
      for (; k < name.size(); ++k) {
        char c = name[k];
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        if (d < 0) {
          ok = false;
          break;
        }
        cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(d);
        // Holding the value just above the valid range keeps further digits from wrapping it round
        // to a valid code point; appendUtf8 then writes U+FFFD for it.
        if (cp > 0x10FFFF) cp = 0x110000;
      }
      if (!ok) {
        out += '&';
        continue;
      }
      appendUtf8(out, cp);
      // Stands on the semicolon, which the loop's own increment then passes.
      i = semi;
      continue;
    }
    std::string n(name);
    const char* rep = nullptr;
    if (n == "amp") rep = "&";
    else if (n == "lt") rep = "<";
    else if (n == "gt") rep = ">";
    else if (n == "quot") rep = "\"";
    else if (n == "apos") rep = "'";
    else if (n == "nbsp") rep = "\xC2\xA0";
    // Names are compared with their case, so "&AMP;" is kept as text.
    if (!rep) {
      out += '&';
      continue;
    }
    out += rep;
    i = semi;
  }
  return out;
}

// The view s must stay valid during the call only; what the document keeps is copied into its own
// strings. Each branch of the main loop moves i forward, which is what ends the scan on malformed
// input.
Document scan(std::string_view s, const Limits& limits) {
  Document doc;
  // The cut may fall inside a tag or a quoted value. That needs no special handling, since the
  // loop treats such a piece like any other unfinished construct.
  if (s.size() > limits.maxBytes) {
    s = s.substr(0, limits.maxBytes);
    doc.truncated = true;
  }
  std::vector<Open> stack;
  size_t totalText = 0;
  // Gives one piece of text to each recorded element that is open, outermost first. The total
  // counts the copies: "abc" inside two recorded elements adds 6 to totalText. Reaching the total
  // stops the loop, so outer elements may have received a piece that inner ones did not.
  auto addText = [&](std::string_view raw) {
    if (raw.empty()) return;
    std::string text = decodeEntities(raw);
    for (const auto& o : stack) {
      if (o.recorded >= 0) {
        if (totalText + text.size() > limits.maxTotalText) {
          doc.truncated = true;
          return;
        }
        std::string& t = doc.elements[static_cast<size_t>(o.recorded)].text;
        // A piece that would take the element past its own limit is left out whole and not cut, so
        // no character is split; a shorter piece later on may still fit.
        if (t.size() + text.size() <= limits.maxTextPerElement) {
          t += text;
          totalText += text.size();
        }
      }
    }
  };
  size_t i = 0;
  while (i < s.size()) {
    size_t lt = s.find('<', i);
    if (lt == std::string_view::npos) {
      addText(s.substr(i));
      break;
    }
    addText(s.substr(i, lt - i));
    i = lt;
    // Comments are tested before other "<!" forms because they may contain '>' and end only at
    // "-->".
    if (s.compare(i, 4, "<!--") == 0) {
      size_t end = s.find("-->", i + 4);
      i = end == std::string_view::npos ? s.size() : end + 3;
      continue;
    }
    // Declarations such as a doctype and processing instructions such as "<?xml ...?>" are skipped
    // up to the next '>' and leave nothing in the document.
    if (i + 1 < s.size() && (s[i + 1] == '!' || s[i + 1] == '?')) {
      size_t end = s.find('>', i);
      i = end == std::string_view::npos ? s.size() : end + 1;
      continue;
    }
    if (i + 1 < s.size() && s[i + 1] == '/') {
      size_t end = s.find('>', i);
      std::string name;
      size_t k = i + 2;
      while (k < s.size() && (std::isalnum(static_cast<unsigned char>(s[k])) || s[k] == '-')) name += s[k++];
      name = lower(name);
      // Looks for the nearest open element of that name and closes it with all that was opened
      // inside it. With div, p and b open, "</p>" leaves only div; an end tag that matches nothing
      // changes nothing.
      for (size_t d = stack.size(); d > 0; --d) {
        if (stack[d - 1].tag == name) {
          stack.resize(d - 1);
          break;
        }
      }
      i = end == std::string_view::npos ? s.size() : end + 1;
      continue;
    }
    // A '<' with no letter after it, as in "a < b", is plain text. Only this one character is
    // consumed, so the rest is scanned as usual.
    if (i + 1 >= s.size() || !std::isalpha(static_cast<unsigned char>(s[i + 1]))) {
      addText("<");
      ++i;
      continue;
    }
    // Start tag.
    size_t k = i + 1;
    std::string name;
    while (k < s.size() && !isSpace(s[k]) && s[k] != '>' && s[k] != '/') name += s[k++];
    name = lower(name);
    std::map<std::string, std::string> attrs;
    bool selfClosing = false;
    while (k < s.size() && s[k] != '>') {
      if (isSpace(s[k])) {
        ++k;
        continue;
      }
      // A slash counts as self-closing only when no attribute follows it; the next attribute
      // resets the flag.
      if (s[k] == '/') {
        selfClosing = true;
        ++k;
        continue;
      }
      selfClosing = false;
      std::string an;
      // A slash ends a name that has begun, so "<input disabled/>" gives the name "disabled" and
      // the slash goes to the test above. A stray '=' gives an empty name, but it is consumed
      // below with its value, so the loop still moves on.
      while (k < s.size() && !isSpace(s[k]) && s[k] != '=' && s[k] != '>' && !(s[k] == '/' && an.size()))
        an += s[k++];
      while (k < s.size() && isSpace(s[k])) ++k;
      std::string value;
      if (k < s.size() && s[k] == '=') {
        ++k;
        while (k < s.size() && isSpace(s[k])) ++k;
        // Within quotes a '>' belongs to the value and does not end the tag. If the closing quote
        // is absent, the value takes the rest of the input.
        if (k < s.size() && (s[k] == '"' || s[k] == '\'')) {
          char q = s[k++];
          size_t end = s.find(q, k);
          if (end == std::string_view::npos) end = s.size();
          value = decodeEntities(s.substr(k, end - k));
          k = end < s.size() ? end + 1 : end;
        } else {
          // An unquoted value runs to a space or '>', slashes included: "<a href=/x/>" has the
          // value "/x/" and is not self-closing.
          size_t b = k;
          while (k < s.size() && !isSpace(s[k]) && s[k] != '>') ++k;
          value = decodeEntities(s.substr(b, k - b));
        }
      }
      an = lower(an);
      // The first of several attributes with the same name is kept, and an empty name is dropped.
      if (!an.empty() && !attrs.count(an)) attrs[an] = value;
    }
    i = k < s.size() ? k + 1 : s.size();

    long recorded = -1;
    bool wanted = attrs.count("id") || name == "iframe" || name == "input" || name == "textarea";
    if (wanted) {
      // At the limit the element is left unrecorded, but its tag is still handled below, so
      // nesting and later scripts are unaffected.
      if (doc.elements.size() >= limits.maxElements) {
        doc.truncated = true;
      } else {
        Element e;
        e.tag = name;
        auto id = attrs.find("id");
        if (id != attrs.end()) e.id = id->second;
        e.attributes = attrs;
        doc.elements.push_back(std::move(e));
        recorded = static_cast<long>(doc.elements.size() - 1);
        // The entry is the index of the element just added, so the iframe's attributes are read
        // through elements.
        if (name == "iframe") doc.iframes.push_back(doc.elements.size() - 1);
      }
    }
    // A self-closed tag such as "<script/>" is taken to have no body, and scanning goes on right
    // after it.
    if (isRawText(name) && !selfClosing) {
      size_t close = findClose(s, i, name);
      size_t end = close == std::string_view::npos ? s.size() : close;
      std::string_view body = s.substr(i, end - i);
      if (name == "script") {
        auto type = attrs.find("type");
        // A script of another type gets no entry at all, and its body is still skipped. Those kept
        // stand in document order.
        if (type == attrs.end() || isJavaScriptType(type->second)) {
          if (doc.scripts.size() >= limits.maxScripts) {
            doc.truncated = true;
          } else {
            Script sc;
            auto src = attrs.find("src");
            // A src attribute, even an empty one, makes the script external, and its inline body
            // is then ignored.
            if (src != attrs.end()) {
              sc.external = true;
              sc.src = src->second;
            } else {
              sc.code = std::string(body);
            }
            doc.scripts.push_back(std::move(sc));
          }
        }
      } else if (name == "title") {
        // The first title with text wins; an empty one leaves room for a later one.
        if (doc.title.empty()) doc.title = decodeEntities(body);
      }
      // The element was recorded just above and has no text yet, so the body is assigned and not
      // appended. Script and style bodies do not become element text.
      if (recorded >= 0 && name != "script" && name != "style") {
        std::string text = decodeEntities(body);
        // A body over either limit is left out whole, so an element's text is not a cut-off part
        // of it.
        if (text.size() > limits.maxTextPerElement || totalText + text.size() > limits.maxTotalText) {
          doc.truncated = true;
        } else {
          totalText += text.size();
          doc.elements[static_cast<size_t>(recorded)].text = std::move(text);
        }
      }
      if (name == "title" || name == "textarea") {
        // Text of raw-text elements also belongs to recorded ancestors.
        stack.push_back({name, recorded});
        // The element's own text was handled above. With -1 here addText passes it over, and the
        // body is added and counted only for the recorded elements around it.
        stack.back().recorded = -1;
        addText(body);
        stack.pop_back();
      }
      // Without a closing tag the body was the rest of the input and the scan is done; otherwise
      // it resumes after the '>' of that closing tag.
      if (close == std::string_view::npos) {
        i = s.size();
      } else {
        size_t gt = s.find('>', close);
        i = gt == std::string_view::npos ? s.size() : gt + 1;
      }
      continue;
    }
    // Void and self-closed elements have no content to wait for and are not pushed. The rest go on
    // the stack even when unrecorded, so that their end tags find them.
    if (!isVoid(name) && !selfClosing) {
      if (stack.size() < limits.maxDepth) {
        stack.push_back({name, recorded});
      } else {
        doc.truncated = true;  // deeper elements collect no text
      }
    }
  }
  return doc;
}

}  // namespace plat::html

// A small tolerant scanner for the parts of a page the web view acts on:
// scripts, frames, the title and elements with an id.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace plat::html {

struct Element {
  std::string tag;  // lower case
  std::string id;
  std::map<std::string, std::string> attributes;  // names lower case, values decoded
  std::string text;                               // text content (entities decoded)
};

struct Script {
  bool external = false;
  std::string src;   // as written (decoded), when external
  std::string code;  // inline code, as written
};

struct Document {
  std::string title;
  std::vector<Element> elements;  // document order: every element with an id, every iframe, input, textarea
  std::vector<Script> scripts;    // document order, JavaScript only
  std::vector<size_t> iframes;    // indexes into elements
  bool truncated = false;         // limits were hit; the rest was ignored
};

struct Limits {
  size_t maxBytes = 8 * 1024 * 1024;
  size_t maxElements = 10000;
  size_t maxScripts = 500;
  size_t maxTextPerElement = 1024 * 1024;
  size_t maxTotalText = 16 * 1024 * 1024;  // text kept over all elements
  size_t maxDepth = 256;                   // open elements followed
};

Document scan(std::string_view markup, const Limits& limits = {});
std::string decodeEntities(std::string_view text);

}  // namespace plat::html

// The element layer on its own: every input is parsed by pzxml::Document and,
// independently, by Expat into a plain reference tree. A Document exists
// exactly when the reference accepts the text as restricted XML, and then
// every element and attribute of the reference is found through the
// Document's lookups, in document order, and nothing else is.
#include <expat.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "xml/element.h"

namespace {

struct RefAttribute {
  std::string ns, local, value;
};

struct RefElement {
  std::string ns, local;
  std::vector<RefAttribute> attributes;
  std::vector<size_t> children;  // indexes into RefTree::elements
};

// Expat's view of the text, built with a separator of its own so that the
// splitting is not the element layer's.
struct RefTree {
  std::vector<RefElement> elements;  // [0] is the root once there is one
  std::vector<size_t> open;
  size_t max_depth = 0;
  bool restricted_markup = false;  // DOCTYPE, comment, PI, other declaration
};

constexpr char kRefSeparator = '\x02';

void SplitRefName(const char* name, std::string* ns, std::string* local) {
  std::string_view whole(name);
  size_t cut = whole.rfind(kRefSeparator);
  if (cut == std::string_view::npos) {
    ns->clear();
    local->assign(whole);
  } else {
    ns->assign(whole.substr(0, cut));
    local->assign(whole.substr(cut + 1));
  }
}

void XMLCALL RefStart(void* data, const XML_Char* name, const XML_Char** atts) {
  auto* tree = static_cast<RefTree*>(data);
  RefElement element;
  SplitRefName(name, &element.ns, &element.local);
  for (size_t i = 0; atts[i] != nullptr; i += 2) {
    RefAttribute attribute;
    SplitRefName(atts[i], &attribute.ns, &attribute.local);
    attribute.value = atts[i + 1];
    element.attributes.push_back(std::move(attribute));
  }
  size_t index = tree->elements.size();
  tree->elements.push_back(std::move(element));
  if (!tree->open.empty())
    tree->elements[tree->open.back()].children.push_back(index);
  tree->open.push_back(index);
  if (tree->open.size() > tree->max_depth) tree->max_depth = tree->open.size();
}

void XMLCALL RefEnd(void* data, const XML_Char*) {
  static_cast<RefTree*>(data)->open.pop_back();
}

void XMLCALL RefXmlDecl(void* data, const XML_Char* version,
                        const XML_Char* encoding, int) {
  std::string name = encoding != nullptr ? encoding : "UTF-8";
  for (char& c : name)
    c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  if (version == nullptr || std::strcmp(version, "1.0") != 0 ||
      name != "UTF-8") {
    static_cast<RefTree*>(data)->restricted_markup = true;
  }
}

void XMLCALL RefDoctype(void* data, const XML_Char*, const XML_Char*,
                        const XML_Char*, int) {
  static_cast<RefTree*>(data)->restricted_markup = true;
}

void XMLCALL RefComment(void* data, const XML_Char*) {
  static_cast<RefTree*>(data)->restricted_markup = true;
}

void XMLCALL RefPi(void* data, const XML_Char*, const XML_Char*) {
  static_cast<RefTree*>(data)->restricted_markup = true;
}

// Whether the reference accepts `text` as restricted XML; fills `tree`.
bool RefParse(std::string_view text, RefTree* tree) {
  // A UTF-16 byte order mark or a NUL in the first two bytes would switch
  // Expat away from UTF-8; UTF-8 XML never begins so.
  if (text.size() >= 2) {
    auto b0 = static_cast<unsigned char>(text[0]);
    auto b1 = static_cast<unsigned char>(text[1]);
    if (b0 == 0 || b1 == 0 || (b0 == 0xFE && b1 == 0xFF) ||
        (b0 == 0xFF && b1 == 0xFE)) {
      return false;
    }
  }
  XML_Parser parser = XML_ParserCreateNS("UTF-8", kRefSeparator);
  PZFUZZ_CHECK(parser != nullptr, "no reference parser");
  XML_SetUserData(parser, tree);
  XML_SetElementHandler(parser, RefStart, RefEnd);
  XML_SetXmlDeclHandler(parser, RefXmlDecl);
  XML_SetStartDoctypeDeclHandler(parser, RefDoctype);
  XML_SetCommentHandler(parser, RefComment);
  XML_SetProcessingInstructionHandler(parser, RefPi);
  XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
  XML_Status status =
      XML_Parse(parser, text.data(), static_cast<int>(text.size()), XML_TRUE);
  XML_ParserFree(parser);
  return status == XML_STATUS_OK && !tree->restricted_markup &&
         !tree->elements.empty() &&
         tree->max_depth <= static_cast<size_t>(pzxml::kMaxElementDepth);
}

std::string Show(std::string_view ns, std::string_view local) {
  return "{" + std::string(ns) + "}" + std::string(local);
}

// The value the reference gives for `name`: the first attribute so named, or
// the empty string.
std::string RefAttr(const RefElement& element, const pzxml::QName& name) {
  for (const RefAttribute& a : element.attributes) {
    if (a.ns == name.ns() && a.local == name.local()) return a.value;
  }
  return "";
}

void CheckAttr(const pzxml::Element& element, const RefElement& ref,
               const pzxml::QName& name) {
  PZFUZZ_CHECK(element.Attr(name) == RefAttr(ref, name),
               "attribute " + Show(name.ns(), name.local()));
}

// Names every element is probed with besides its own attributes: the
// protocol's, and near misses of them.
const pzxml::QName kProbes[] = {
    {"", "act"},
    {"", "client"},
    {"", "type"},
    {"", "xmlns"},
    {"pz:queue", "act"},
    {"", "Act"},
    {"", ""},
    {"pz:queue", "pz"},
    {"pz:queue", "item"},
    {"jabber:client", "iq"},
};

// Walks the Document and the reference side by side.
void CheckTree(const pzxml::Document& document, const RefTree& tree) {
  struct Pair {
    const pzxml::Element* element;
    size_t ref;
  };
  std::vector<Pair> pending{{document.root(), 0}};
  PZFUZZ_CHECK(document.root() != nullptr, "no root");
  while (!pending.empty()) {
    Pair pair = pending.back();
    pending.pop_back();
    const pzxml::Element& element = *pair.element;
    const RefElement& ref = tree.elements[pair.ref];
    const std::string where = Show(ref.ns, ref.local);

    PZFUZZ_CHECK(
        element.ns() == ref.ns && element.local() == ref.local,
        "element " + Show(element.ns(), element.local()) + " != " + where);
    PZFUZZ_CHECK(element.Is(pzxml::QName(ref.ns, ref.local)), where);
    PZFUZZ_CHECK(!element.Is(pzxml::QName(ref.ns, ref.local + "x")), where);
    PZFUZZ_CHECK(!element.Is(pzxml::QName(ref.ns + "x", ref.local)), where);

    for (const RefAttribute& a : ref.attributes) {
      CheckAttr(element, ref, pzxml::QName(a.ns, a.local));
      CheckAttr(element, ref, pzxml::QName("", a.local));
      CheckAttr(element, ref, pzxml::QName(a.ns, a.local + "x"));
    }
    for (const pzxml::QName& probe : kProbes) CheckAttr(element, ref, probe);

    // Each child is the next one of its name after the previous child of
    // that name; after the last, there is none.
    std::map<std::pair<std::string, std::string>, const pzxml::Element*> last;
    for (size_t child : ref.children) {
      const RefElement& c = tree.elements[child];
      pzxml::QName name(c.ns, c.local);
      auto key = std::make_pair(c.ns, c.local);
      auto found = last.find(key);
      const pzxml::Element* next = found == last.end()
                                       ? element.FirstChild(name)
                                       : found->second->NextSibling(name);
      PZFUZZ_CHECK(next != nullptr,
                   "child " + Show(c.ns, c.local) + " of " + where);
      last[key] = next;
      pending.push_back({next, child});
    }
    for (const auto& [key, child] : last) {
      PZFUZZ_CHECK(
          child->NextSibling(pzxml::QName(key.first, key.second)) == nullptr,
          "extra child " + Show(key.first, key.second) + " of " + where);
    }
    for (const pzxml::QName& probe : kProbes) {
      if (last.count({probe.ns(), probe.local()}) == 0) {
        PZFUZZ_CHECK(element.FirstChild(probe) == nullptr,
                     "phantom child " + Show(probe.ns(), probe.local()));
      }
    }
  }
}

// Parses `text` and checks the Document against the reference.
void ParseAndCheck(std::string_view text) {
  std::unique_ptr<pzxml::Document> document = pzxml::Document::Parse(text);
  RefTree tree;
  bool accepted = RefParse(text, &tree);
  PZFUZZ_CHECK((document != nullptr) == accepted,
               accepted ? "Document turned away what the reference accepts"
                        : "Document took what the reference refused");
  if (document != nullptr) CheckTree(*document, tree);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

// The whole input is one text. A NUL cannot be in XML, so an input with
// NULs is also read as the texts between them, parsed one after another
// and then the first once more: whatever one parse leaves behind for the
// next must not change what the next one gives.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  ParseAndCheck(input);
  if (input.find('\0') == std::string_view::npos) return 0;
  size_t start = 0;
  for (int texts = 0; start <= input.size() && texts < 16; ++texts) {
    size_t end = input.find('\0', start);
    if (end == std::string_view::npos) end = input.size();
    ParseAndCheck(input.substr(start, end - start));
    start = end + 1;
  }
  ParseAndCheck(input.substr(0, input.find('\0')));
  return 0;
}

// Tests for the XML element layer: names, navigation, the restricted XML it
// turns away, hostile sizes, allocation failure and concurrent use.
//
// This program replaces the global operator new (to make allocations fail
// on demand), so it must be linked as an executable of its own.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "testing/rejected_xml_cases.h"
#include "xml/element.h"

using namespace std::string_view_literals;

// ---------------------------------------------------------------------------
// Allocation failure on demand. While `allocations_before_failure` is not
// negative, each operator new on this thread counts it down, and the one
// that finds it at zero throws std::bad_alloc, once.
//
// The whole family but the aligned forms is replaced: a sanitizer runtime
// linked statically defines them all together, and would clash with a part.
// Clang links its thread sanitizer's operator new whole, so under it
// nothing is replaced and the test that needs failures is skipped.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PZXML_TEST_KEEP_OPERATOR_NEW 1
#endif
#endif

namespace {

#ifdef PZXML_TEST_KEEP_OPERATOR_NEW
constexpr bool kCanFailAllocations = false;
#else
constexpr bool kCanFailAllocations = true;
#endif

thread_local long allocations_before_failure = -1;
thread_local bool allocation_failed = false;

}  // namespace

#ifndef PZXML_TEST_KEEP_OPERATOR_NEW
namespace {

void* Allocate(std::size_t size) {
  if (allocations_before_failure == 0) {
    allocations_before_failure = -1;
    allocation_failed = true;
    throw std::bad_alloc();
  }
  if (allocations_before_failure > 0) --allocations_before_failure;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void* AllocateOrNull(std::size_t size) noexcept {
  try {
    return Allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

// Once GCC inlines these replacements it takes free() to pair with a
// new-expression and warns; the pairing with malloc() is right.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return AllocateOrNull(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return AllocateOrNull(size);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
#pragma GCC diagnostic pop
#endif  // PZXML_TEST_KEEP_OPERATOR_NEW

namespace {

using pzxml::Document;
using pzxml::Element;
using pzxml::QName;

std::string Repeat(std::string_view piece, size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) out.append(piece);
  return out;
}

// The `id` attributes of the children of `parent` named `name`, in order,
// joined with commas: the path FirstChild, NextSibling, NextSibling, ...
// A walk that does not end within a bound ends in "...".
std::string ChildIds(const Element& parent, const QName& name) {
  std::string ids;
  int steps = 0;
  for (const Element* e = parent.FirstChild(name); e != nullptr;
       e = e->NextSibling(name)) {
    if (++steps > 1000) return ids + "...";
    if (!ids.empty()) ids += ',';
    ids += e->Attr(QName("", "id"));
  }
  return ids;
}

// ---------------------------------------------------------------------------
TEST(QNameTest, EqualWhenBothPartsAreEqual) {
  struct Case {
    const char* ns_a;
    const char* local_a;
    const char* ns_b;
    const char* local_b;
    bool equal;
  };
  static constexpr Case kCases[] = {
      {"urn:x", "a", "urn:x", "a", true},
      {"", "a", "", "a", true},
      {"urn:x", "a", "urn:y", "a", false},
      {"urn:x", "a", "urn:x", "b", false},
      {"", "a", "urn:x", "a", false},
      {"urn:x", "a", "urn:X", "a", false},  // no case folding
      {"urn:x", "", "urn:x", "", true},
      // The parts do not run together: ("ab", "c") is not ("a", "bc").
      {"ab", "c", "a", "bc", false},
  };
  for (const Case& c : kCases) {
    QName a(c.ns_a, c.local_a);
    QName b(c.ns_b, c.local_b);
    SCOPED_TRACE(std::string(c.ns_a) + "|" + c.local_a + " vs " + c.ns_b + "|" +
                 c.local_b);
    EXPECT_EQ(a == b, c.equal);
    EXPECT_EQ(b == a, c.equal);
    EXPECT_EQ(a != b, !c.equal);
    EXPECT_EQ(a.ns(), c.ns_a);
    EXPECT_EQ(a.local(), c.local_a);
  }
}

// ---------------------------------------------------------------------------
// Each case names the root, or the root's only child element, expected to
// carry (ns, local).
struct NameCase {
  const char* text;
  bool is_child;
  const char* ns;
  const char* local;
};

class NamespaceTest : public testing::TestWithParam<NameCase> {};

TEST_P(NamespaceTest, ResolvesElementName) {
  const NameCase& c = GetParam();
  SCOPED_TRACE(c.text);
  auto doc = Document::Parse(c.text);
  ASSERT_NE(doc, nullptr);
  const Element* e = doc->root();
  ASSERT_NE(e, nullptr);
  QName expected(c.ns, c.local);
  if (c.is_child) {
    e = e->FirstChild(expected);
    ASSERT_NE(e, nullptr) << "no child named {" << c.ns << "}" << c.local;
  }
  EXPECT_EQ(e->ns(), c.ns);
  EXPECT_EQ(e->local(), c.local);
  EXPECT_TRUE(e->Is(expected));
  EXPECT_FALSE(e->Is(QName(std::string(c.ns) + "x", c.local)));
  EXPECT_FALSE(e->Is(QName(c.ns, std::string(c.local) + "x")));
}

constexpr NameCase kNameCases[] = {
    {"<a/>", false, "", "a"},
    {"<a xmlns='urn:x'/>", false, "urn:x", "a"},
    {"<p:a xmlns:p='urn:p'/>", false, "urn:p", "a"},
    // The prefix plays no part.
    {"<q:a xmlns:q='urn:p'/>", false, "urn:p", "a"},
    {"<p:a xmlns='urn:d' xmlns:p='urn:p'/>", false, "urn:p", "a"},
    // Declarations are inherited from ancestors.
    {"<a xmlns='urn:x'><b/></a>", true, "urn:x", "b"},
    {"<p:a xmlns:p='urn:p'><p:b/></p:a>", true, "urn:p", "b"},
    {"<a xmlns:p='urn:p'><p:b/></a>", true, "urn:p", "b"},
    {"<p:a xmlns:p='urn:p'><b/></p:a>", true, "", "b"},
    // Overridden and undeclared on the child.
    {"<a xmlns='urn:x'><b xmlns='urn:y'/></a>", true, "urn:y", "b"},
    {"<a xmlns='urn:x'><b xmlns=''/></a>", true, "", "b"},
    {"<p:a xmlns:p='urn:1'><p:b xmlns:p='urn:2'/></p:a>", true, "urn:2", "b"},
    // A declaration on a sibling does not leak.
    {"<a><c xmlns='urn:c'/><b/></a>", true, "", "b"},
    // Non-ASCII names and URIs come back as UTF-8.
    {"<\xC3\xA9 xmlns='urn:\xE2\x82\xAC'/>", false, "urn:\xE2\x82\xAC",
     "\xC3\xA9"},
};

INSTANTIATE_TEST_SUITE_P(Cases, NamespaceTest, testing::ValuesIn(kNameCases));

// ---------------------------------------------------------------------------
struct AttrCase {
  const char* text;
  const char* ns;
  const char* local;
  const char* value;  // "" when absent
};

class AttrTest : public testing::TestWithParam<AttrCase> {};

TEST_P(AttrTest, FindsValueByQualifiedName) {
  const AttrCase& c = GetParam();
  SCOPED_TRACE(c.text);
  auto doc = Document::Parse(c.text);
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(doc->root()->Attr(QName(c.ns, c.local)), c.value)
      << "{" << c.ns << "}" << c.local;
}

constexpr AttrCase kAttrCases[] = {
    {"<a x='1'/>", "", "x", "1"},
    {"<a x='1'/>", "", "y", ""},
    {"<a/>", "", "x", ""},
    {"<a x='1' y='2' z='3'/>", "", "z", "3"},
    // An unprefixed attribute is in the empty namespace, not the default.
    {"<a xmlns='urn:d' x='1'/>", "", "x", "1"},
    {"<a xmlns='urn:d' x='1'/>", "urn:d", "x", ""},
    // A prefixed attribute is in its prefix's namespace only.
    {"<a xmlns:p='urn:p' p:x='1'/>", "urn:p", "x", "1"},
    {"<a xmlns:p='urn:p' p:x='1'/>", "", "x", ""},
    {"<a xmlns:p='urn:p' xmlns:q='urn:q' p:x='1' q:x='2' x='3'/>", "urn:p", "x",
     "1"},
    {"<a xmlns:p='urn:p' xmlns:q='urn:q' p:x='1' q:x='2' x='3'/>", "urn:q", "x",
     "2"},
    {"<a xmlns:p='urn:p' xmlns:q='urn:q' p:x='1' q:x='2' x='3'/>", "", "x",
     "3"},
    // The xml prefix is bound without a declaration.
    {"<a xml:lang='en'/>", "http://www.w3.org/XML/1998/namespace", "lang",
     "en"},
    // Namespace declarations are not attributes.
    {"<a xmlns='urn:d'/>", "", "xmlns", ""},
    {"<a xmlns:p='urn:p'/>", "", "p", ""},
    // References are replaced.
    {"<a v='&amp;&#x41;&lt;&#66;&gt;&quot;&apos;'/>", "", "v", "&A<B>\"'"},
    {"<a v='&#x20AC;'/>", "", "v", "\xE2\x82\xAC"},
    {"<a v='&lt;!--x--&gt;'/>", "", "v", "<!--x-->"},
    // Literal white space is normalized, referenced white space is kept.
    {"<a v='x\ty\nz'/>", "", "v", "x y z"},
    {"<a v='x&#9;y&#10;z'/>", "", "v", "x\ty\nz"},
    {"<a v='\xC3\xA9t\xC3\xA9'/>", "", "v", "\xC3\xA9t\xC3\xA9"},
};

INSTANTIATE_TEST_SUITE_P(Cases, AttrTest, testing::ValuesIn(kAttrCases));

// ---------------------------------------------------------------------------
constexpr char kMixedChildren[] =
    "<r xmlns='urn:r' xmlns:o='urn:o'>"
    "text"
    "<o:item id='o1'/>"
    "<item id='1'><item id='g1'/><item id='g2'/></item>"
    "<other id='x'><item id='g3'/></other>"
    "more<![CDATA[<item id='cdata'/>]]>&amp;"
    "<item id='2'/>"
    "<o:item id='o2'/>"
    "<item xmlns='' id='empty-ns'/>"
    "<item id='3'/>"
    "</r>";

TEST(NavigationTest, ChildrenByQualifiedName) {
  struct Case {
    const char* ns;
    const char* local;
    const char* ids;
  };
  static constexpr Case kCases[] = {
      {"urn:r", "item", "1,2,3"},  // not g1-g3 nor the text in CDATA
      {"urn:o", "item", "o1,o2"},  // same local name, other namespace
      {"", "item", "empty-ns"},    // undeclared default namespace
      {"urn:r", "other", "x"},     // one of a kind, amid others
      {"urn:r", "missing", ""},
      {"urn:r", "r", ""},  // the root is no child of itself
  };
  auto doc = Document::Parse(kMixedChildren);
  ASSERT_NE(doc, nullptr);
  for (const Case& c : kCases) {
    EXPECT_EQ(ChildIds(*doc->root(), QName(c.ns, c.local)), c.ids)
        << "{" << c.ns << "}" << c.local;
  }
}

TEST(NavigationTest, SiblingsAndGrandchildren) {
  auto doc = Document::Parse(kMixedChildren);
  ASSERT_NE(doc, nullptr);
  const Element& root = *doc->root();
  const QName item("urn:r", "item");

  EXPECT_EQ(root.NextSibling(item), nullptr);
  EXPECT_EQ(root.NextSibling(QName("urn:r", "r")), nullptr);

  const Element* first = root.FirstChild(item);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(ChildIds(*first, item), "g1,g2");

  // A search from an element of another name finds the next of `name`.
  const Element* other = root.FirstChild(QName("urn:r", "other"));
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(ChildIds(*other, item), "g3");
  const Element* next = other->NextSibling(item);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->Attr(QName("", "id")), "2");
  EXPECT_EQ(other->NextSibling(QName("urn:r", "other")), nullptr);

  const Element* o1 = root.FirstChild(QName("urn:o", "item"));
  ASSERT_NE(o1, nullptr);
  EXPECT_EQ(o1->FirstChild(item), nullptr);
  EXPECT_EQ(o1->NextSibling(item)->Attr(QName("", "id")), "1");
}

TEST(DocumentTest, TreeDoesNotDependOnTheInput) {
  std::string text =
      "<a xmlns='urn:a' xmlns:p='urn:p' p:k='v&amp;w'><b id='1'/></a>";
  auto doc = Document::Parse(text);
  ASSERT_NE(doc, nullptr);
  text.assign(text.size(), '#');
  text = std::string();

  const Element& root = *doc->root();
  EXPECT_EQ(root.ns(), "urn:a");
  EXPECT_EQ(root.local(), "a");
  EXPECT_EQ(root.Attr(QName("urn:p", "k")), "v&w");
  const Element* b = root.FirstChild(QName("urn:a", "b"));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->Attr(QName("", "id")), "1");
}

// Like siblings share their attribute names in the tree; each case has a
// child that repeats, reorders, renames, adds or drops names of the one
// before it, or keeps the prefix but binds it to another namespace.
TEST(SharedNamesTest, EachChildKeepsItsOwnAttributes) {
  struct Probe {
    const char* ns;
    const char* local;
    const char* value;  // "" when absent
  };
  struct Case {
    const char* text;
    int child;  // 0 for the first child of the root
    std::vector<Probe> probes;
  };
  const Case kCases[] = {
      {"<r><e a='1' b='2'/><e a='3' b='4'/></r>",
       1,
       {{"", "a", "3"}, {"", "b", "4"}}},
      {"<r><e a='1' b='2'/><e b='3' a='4'/></r>",
       1,
       {{"", "a", "4"}, {"", "b", "3"}}},
      {"<r><e a='1' b='2'/><e a='3' c='4'/></r>",
       1,
       {{"", "a", "3"}, {"", "b", ""}, {"", "c", "4"}}},
      {"<r><e a='1' b='2'/><e a='3'/></r>", 1, {{"", "a", "3"}, {"", "b", ""}}},
      {"<r><e a='1'/><e a='2' b='3'/></r>",
       1,
       {{"", "a", "2"}, {"", "b", "3"}}},
      {"<r><e a='1'/><e/><e a='2'/></r>", 1, {{"", "a", ""}}},
      {"<r><e a='1'/><e/><e a='2'/></r>", 2, {{"", "a", "2"}}},
      {"<r><e xmlns:p='urn:1' p:a='1'/><e xmlns:p='urn:2' p:a='2'/></r>",
       1,
       {{"urn:2", "a", "2"}, {"urn:1", "a", ""}, {"", "a", ""}}},
      {"<r><e xmlns:p='urn:1' p:a='1'/><e a='2'/></r>",
       1,
       {{"", "a", "2"}, {"urn:1", "a", ""}}},
      // The same local name in two namespaces, the short way and the long.
      {"<r><e xmlns:p='urn:p' a='1' p:a='2'/></r>",
       0,
       {{"", "a", "1"}, {"urn:p", "a", "2"}}},
      {"<r><e xmlns:p='urn:a-long-name' p:attribute='1' attribute='2'/></r>",
       0,
       {{"urn:a-long-name", "attribute", "1"},
        {"", "attribute", "2"},
        {"urn:a-long-namf", "attribute", ""}}},
      // Long names that differ only after their seventh byte.
      {"<r><e abcdefgh1='1' abcdefgh2='2'/><e abcdefgh1='3' "
       "abcdefgh3='4'/></r>",
       1,
       {{"", "abcdefgh1", "3"},
        {"", "abcdefgh2", ""},
        {"", "abcdefgh3", "4"},
        {"", "abcdefgh", ""},
        {"", "abcdefgh31", ""}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    auto doc = Document::Parse(c.text);
    ASSERT_NE(doc, nullptr);
    const QName e("", "e");
    const Element* child = doc->root()->FirstChild(e);
    for (int i = 0; i < c.child && child != nullptr; ++i) {
      child = child->NextSibling(e);
    }
    ASSERT_NE(child, nullptr);
    for (const Probe& p : c.probes) {
      EXPECT_EQ(child->Attr(QName(p.ns, p.local)), p.value)
          << "{" << p.ns << "}" << p.local;
    }
  }
}

// Names, namespaces and values of every length up to a few dozen bytes,
// which the layer compares and copies a word at a time: each is found whole,
// and a name one byte off (the first or last byte, one byte more or less)
// is not.
TEST(SharedNamesTest, NamesAndValuesOfEveryShortLength) {
  std::string text = "<r>";
  std::vector<std::pair<std::string, std::string>> names;  // (ns, local)
  for (size_t size = 1; size <= 40; ++size) {
    std::string local = std::string(1, 'n') + Repeat("x", size - 1);
    local.back() = static_cast<char>('a' + size % 26);
    std::string ns = "u:" + Repeat("y", size - 1);
    ns.back() = static_cast<char>('a' + size % 26);
    std::string value = Repeat("v", size * 2 - 2);
    if (!value.empty()) value.back() = static_cast<char>('A' + size % 26);
    // Each size twice, so that the second element shares the first's names.
    for (int copy = 0; copy < 2; ++copy) {
      text.append("<e xmlns:p='").append(ns).append("' ").append(local);
      text.append("='").append(value).append("' p:").append(local);
      text.append("='").append(value).append("'/>");
    }
    names.emplace_back(ns, local);
  }
  text += "</r>";
  auto doc = Document::Parse(text);
  ASSERT_NE(doc, nullptr);

  const QName e("", "e");
  const Element* child = doc->root()->FirstChild(e);
  for (const auto& [ns, local] : names) {
    const size_t size = local.size();
    std::string value = Repeat("v", size * 2 - 2);
    if (!value.empty()) value.back() = static_cast<char>('A' + size % 26);
    for (int copy = 0; copy < 2; ++copy, child = child->NextSibling(e)) {
      ASSERT_NE(child, nullptr) << size;
      SCOPED_TRACE("size " + std::to_string(size));
      EXPECT_EQ(child->Attr(QName("", local)), value);
      EXPECT_EQ(child->Attr(QName(ns, local)), value);
      std::string first = local;
      first[0] = 'm';
      std::string last = local;
      last.back() = '_';
      for (const std::string& wrong :
           {first, last, local + "z", local.substr(0, size - 1)}) {
        EXPECT_EQ(child->Attr(QName("", wrong)), "") << wrong;
        EXPECT_EQ(child->Attr(QName(ns, wrong)), "") << wrong;
      }
      std::string other_ns = ns;
      other_ns.back() = '_';
      EXPECT_EQ(child->Attr(QName(other_ns, local)), "");
      EXPECT_EQ(child->Attr(QName(ns + "z", local)), "");
    }
  }
  EXPECT_EQ(child, nullptr);
}

// Elements of 1 to 40 short unprefixed attributes, each count twice so that
// the second element shares the first's names: every attribute is found by
// its name, and short names that the element does not carry are not.
TEST(SharedNamesTest, EveryAttributeOfManyShortOnes) {
  std::string text = "<r>";
  for (size_t count = 1; count <= 40; ++count) {
    for (int copy = 0; copy < 2; ++copy) {
      text += "<e";
      for (size_t i = 0; i < count; ++i) {
        text += " a" + std::to_string(i) + "='v" + std::to_string(i) + "'";
      }
      text += "/>";
    }
  }
  text += "</r>";
  auto doc = Document::Parse(text);
  ASSERT_NE(doc, nullptr);

  const QName e("", "e");
  const Element* child = doc->root()->FirstChild(e);
  for (size_t count = 1; count <= 40; ++count) {
    for (int copy = 0; copy < 2; ++copy, child = child->NextSibling(e)) {
      ASSERT_NE(child, nullptr) << count;
      SCOPED_TRACE("count " + std::to_string(count));
      for (size_t i = 0; i < count; ++i) {
        EXPECT_EQ(child->Attr(QName("", "a" + std::to_string(i))),
                  "v" + std::to_string(i));
      }
      for (size_t i = count; i < count + 40; ++i) {
        EXPECT_EQ(child->Attr(QName("", "a" + std::to_string(i))), "");
      }
      EXPECT_EQ(child->Attr(QName("", "b0")), "");
      EXPECT_EQ(child->Attr(QName("u:x", "a0")), "");
    }
  }
  EXPECT_EQ(child, nullptr);
}

// Element names in namespaces of every length up to twenty bytes, which
// the layer compares by their first and last bytes: a namespace one byte
// off, in any place, is another name.
TEST(SharedNamesTest, NamespacesOfEveryLengthDifferInEveryByte) {
  for (size_t size = 1; size <= 20; ++size) {
    std::string ns;
    for (size_t i = 0; i < size; ++i) ns += static_cast<char>('a' + i);
    auto doc = Document::Parse("<r xmlns='" + ns + "'><e/><e/></r>");
    ASSERT_NE(doc, nullptr) << size;
    const Element* first = doc->root()->FirstChild(QName(ns, "e"));
    ASSERT_NE(first, nullptr) << size;
    EXPECT_NE(first->NextSibling(QName(ns, "e")), nullptr) << size;
    for (size_t at = 0; at < size; ++at) {
      std::string other = ns;
      other[at] = 'Z';
      EXPECT_FALSE(first->Is(QName(other, "e"))) << size << " " << at;
      EXPECT_EQ(first->NextSibling(QName(other, "e")), nullptr);
    }
    EXPECT_FALSE(first->Is(QName(ns + "a", "e"))) << size;
    EXPECT_FALSE(first->Is(QName(ns.substr(1), "e"))) << size;
  }
}

// Names a parameterized test after its case.
template <typename Case>
std::string CaseName(const testing::TestParamInfo<Case>& param) {
  return param.param.name;
}

// ---------------------------------------------------------------------------
// Texts turned away: not well-formed, restricted XML, or otherwise broken.
struct RejectCase {
  const char* name;
  std::string_view text;
};

void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.name; }

class RejectTest : public testing::TestWithParam<RejectCase> {};

TEST_P(RejectTest, ParseGivesNull) {
  EXPECT_EQ(Document::Parse(GetParam().text), nullptr);
}

constexpr RejectCase kRejectCases[] = {
    // Not a document.
    {"Empty", ""},
    {"Blank", "  \n "},
    {"TextOnly", "hello"},
    {"TruncatedTag", "<a"},
    {"TruncatedEnd", "<a></a"},
    {"TruncatedAttr", "<a x='1></a>"},
    {"Mismatched", "<a></b>"},
    {"TextAfterRoot", "<a/>x"},
    {"UnquotedAttr", "<a x=1/>"},
    {"DuplicateAttr", "<a x='1' x='2'/>"},
    {"DuplicateExpandedAttr",
     "<a xmlns:p='urn:p' xmlns:q='urn:p' p:x='1' q:x='2'/>"},
    {"LessThanInAttr", "<a x='<'/>"},
    {"BareAmpersand", "<a>&</a>"},
    {"UndefinedEntity", "<a>&nbsp;</a>"},
    {"UndefinedEntityInAttr", "<a x='&foo;'/>"},
    {"UnterminatedRef", "<a x='&lt'/>"},
    {"CharRefToControl", "<a>&#1;</a>"},
    {"CharRefToNul", "<a x='&#0;'/>"},
    {"ControlChar", "<a>\x01</a>"},
    {"EmbeddedNul", "<a>\0</a>"sv},
    {"NulAfterRoot", "<a/>\0"sv},
    {"XmlDeclNotFirst", " <?xml version='1.0'?><a/>"},
    {"XmlDeclTwice", "<?xml version='1.0'?><?xml version='1.0'?><a/>"},
    // Namespaces.
    {"UnboundElementPrefix", "<p:a/>"},
    {"UnboundAttrPrefix", "<a p:x='1'/>"},
    {"PrefixOutOfScope", "<a><b xmlns:p='urn:p'/><p:c/></a>"},
    {"UndeclaredPrefix", "<a xmlns:p=''/>"},
    {"SeparatorInUri", "<a xmlns='urn:&#1;x'/>"},
    // Invalid UTF-8.
    {"BadByte", "<a>\xFF</a>"},
    {"BadByteInName", "<\xFF/>"},
    {"TruncatedSequence", "<a x='\xC3'/>"},
    {"Overlong", "<a>\xC0\xAF</a>"},
    {"Surrogate", "<a>\xED\xA0\x80</a>"},
    {"AboveUnicode", "<a>\xF4\x90\x80\x80</a>"},
    {"Latin1Body", "<a>caf\xE9</a>"},
    // Document type declarations, with or without entities.
    {"DoctypeUnusedEntity", "<!DOCTYPE a [<!ENTITY e 'x'>]><a/>"},
    {"DoctypeAttlistDefault", "<!DOCTYPE a [<!ATTLIST a x CDATA 'dflt'>]><a/>"},
    {"DoctypeExternalDtd", "<!DOCTYPE a SYSTEM 'file:///etc/passwd'><a/>"},
    {"DoctypePublicDtd",
     "<!DOCTYPE a PUBLIC '-//x//y' 'http://127.0.0.1:1/x.dtd'><a/>"},
    {"ExternalParameterEntity",
     "<!DOCTYPE a [<!ENTITY % p SYSTEM 'file:///etc/passwd'> %p;]><a/>"},
    {"DoctypeAfterDecl", "<?xml version='1.0'?><!DOCTYPE a><a/>"},
    // Comments anywhere.
    {"CommentBeforeRoot", "<!--c--><a/>"},
    {"CommentInChild", "<a><b>x<!---->y</b></a>"},
    // Processing instructions anywhere.
    {"PiBeforeRoot", "<?pi x?><a/>"},
    {"PiAfterRoot", "<a/><?pi?>"},
    {"StylesheetPi", "<?xml-stylesheet href='x'?><a/>"},
    // XML declarations other than version 1.0 in UTF-8.
    {"Version10Spaced", "<?xml version='1.0 '?><a/>"},
    {"EncodingUtf16", "<?xml version='1.0' encoding='UTF-16'?><a/>"},
    {"EncodingAscii", "<?xml version='1.0' encoding='US-ASCII'?><a/>"},
    {"EncodingUtf8NoDash", "<?xml version='1.0' encoding='UTF8'?><a/>"},
    {"EncodingUtf8Longer", "<?xml version='1.0' encoding='UTF-8x'?><a/>"},
    {"EncodingUtf8Shorter", "<?xml version='1.0' encoding='UTF-'?><a/>"},
    // UTF-16 however it announces itself.
    {"Utf16LeBom", "\xFF\xFE<\0a\0/\0>\0"sv},
    {"Utf16BeBom", "\xFE\xFF\0<\0a\0/\0>"sv},
    {"Utf16LeNoBom", "<\0a\0/\0>\0"sv},
    {"Utf16BeNoBom", "\0<\0a\0/\0>"sv},
    // Entity expansion bombs need a DTD, and are turned away with it.
    {"BillionLaughs",
     "<!DOCTYPE lolz [<!ENTITY lol 'lol'>"
     "<!ENTITY lol1 '&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;'>"
     "<!ENTITY lol2 '&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;'>"
     "<!ENTITY lol3 '&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;'>"
     "<!ENTITY lol4 '&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;'>"
     "<!ENTITY lol5 '&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;'>"
     "<!ENTITY lol6 '&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;'>"
     "<!ENTITY lol7 '&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;'>"
     "<!ENTITY lol8 '&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;'>"
     "<!ENTITY lol9 '&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;'>"
     "]><lolz a='&lol9;'>&lol9;</lolz>"},
};

INSTANTIATE_TEST_SUITE_P(Cases, RejectTest, testing::ValuesIn(kRejectCases),
                         CaseName<RejectCase>);

// The refusals that every suite checks, each in a document of its own.
class SharedRejectTest
    : public testing::TestWithParam<pztest::RejectedXmlCase> {};

TEST_P(SharedRejectTest, ParseGivesNull) {
  const std::string text =
      pztest::RejectedDocument(GetParam(), "<a>", "<b/>", "</a>");
  EXPECT_EQ(Document::Parse(text), nullptr) << text;
}

INSTANTIATE_TEST_SUITE_P(Shared, SharedRejectTest,
                         testing::ValuesIn(pztest::kRejectedXmlCases),
                         CaseName<pztest::RejectedXmlCase>);

// ---------------------------------------------------------------------------
// Texts taken, the ones close to a rejected form in particular.
struct AcceptCase {
  const char* name;
  std::string_view text;
};

void PrintTo(const AcceptCase& c, std::ostream* os) { *os << c.name; }

class AcceptTest : public testing::TestWithParam<AcceptCase> {};

TEST_P(AcceptTest, ParseGivesRootA) {
  auto doc = Document::Parse(GetParam().text);
  ASSERT_NE(doc, nullptr);
  EXPECT_TRUE(doc->root()->Is(QName("", "a")));
}

constexpr AcceptCase kAcceptCases[] = {
    {"Plain", "<a/>"},
    {"WhiteSpaceAround", "\n <a> </a> \n"},
    {"DeclSingleQuotes", "<?xml version='1.0'?><a/>"},
    {"DeclUtf8Lower", "<?xml version=\"1.0\" encoding=\"utf-8\"?><a/>"},
    {"DeclUtf8Upper", "<?xml version='1.0' encoding='UTF-8'?><a/>"},
    {"DeclUtf8Mixed", "<?xml version='1.0' encoding='uTf-8'?>\n<a/>"},
    {"DeclStandaloneYes", "<?xml version='1.0' standalone='yes'?><a/>"},
    {"DeclStandaloneNo",
     "<?xml version='1.0' encoding='UTF-8' standalone='no'?><a/>"},
    // Markup inside CDATA or attribute values is text.
    {"CdataWithMarkup",
     "<a><![CDATA[<!-- c --><?pi?><!DOCTYPE x>&bogus;]]></a>"},
    {"AttrWithMarkup", "<a v='&lt;!--c--&gt;&lt;?pi?&gt;'/>"},
    {"PredefinedEntities", "<a>&amp;&lt;&gt;&quot;&apos;&#x41;&#66;</a>"},
    {"MultibyteText", "<a>\xE2\x82\xAC \xF0\x9F\x98\x80</a>"},
};

INSTANTIATE_TEST_SUITE_P(Cases, AcceptTest, testing::ValuesIn(kAcceptCases),
                         CaseName<AcceptCase>);

// ---------------------------------------------------------------------------
// Hostile sizes. Each must give its defined result without exhausting the
// stack; the walks below are loops, as a caller's would be.
TEST(HostileTextTest, NestingDepthIsBounded) {
  struct Case {
    int depth;
    bool accepted;
  };
  static constexpr Case kCases[] = {
      {1, true},
      {pzxml::kMaxElementDepth - 1, true},
      {pzxml::kMaxElementDepth, true},
      {pzxml::kMaxElementDepth + 1, false},
      {1000000, false},
  };
  const QName a("", "a");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.depth);
    std::string text = Repeat("<a>", c.depth) + Repeat("</a>", c.depth);
    auto doc = Document::Parse(text);
    if (!c.accepted) {
      EXPECT_EQ(doc, nullptr);
      continue;
    }
    ASSERT_NE(doc, nullptr);
    int depth = 0;
    for (const Element* e = doc->root(); e != nullptr; e = e->FirstChild(a)) {
      ++depth;
    }
    EXPECT_EQ(depth, c.depth);
  }
}

TEST(HostileTextTest, MillionNestedOpenTagsGiveNull) {
  EXPECT_EQ(Document::Parse(Repeat("<a>", 1000000)), nullptr);
  EXPECT_EQ(Document::Parse(Repeat("<a xmlns:p='urn:p'>", 1000000)), nullptr);
}

TEST(HostileTextTest, MillionSiblings) {
  constexpr int kCount = 1000000;
  std::string text =
      "<r xmlns='urn:r'>" + Repeat("<a/>", kCount - 1) + "<a id='last'/></r>";
  auto doc = Document::Parse(text);
  ASSERT_NE(doc, nullptr);
  const QName a("urn:r", "a");
  int count = 0;
  const Element* last = nullptr;
  for (const Element* e = doc->root()->FirstChild(a); e != nullptr;
       e = e->NextSibling(a)) {
    ++count;
    last = e;
  }
  EXPECT_EQ(count, kCount);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->Attr(QName("", "id")), "last");
}

TEST(HostileTextTest, HundredThousandAttributes) {
  constexpr int kCount = 100000;
  std::string text = "<a";
  for (int i = 0; i < kCount; ++i) {
    text += " a" + std::to_string(i) + "='" + std::to_string(i) + "'";
  }
  text += "/>";
  auto doc = Document::Parse(text);
  ASSERT_NE(doc, nullptr);
  const Element& root = *doc->root();
  for (int i : {0, 1, kCount / 2, kCount - 1}) {
    std::string name = "a" + std::to_string(i);
    EXPECT_EQ(root.Attr(QName("", name)), std::to_string(i)) << name;
  }
  EXPECT_EQ(root.Attr(QName("", "a" + std::to_string(kCount))), "");
}

TEST(HostileTextTest, MegabyteAttributeValue) {
  const std::string value = Repeat("0123456789abcdef", 65536);  // 1 MiB
  auto doc = Document::Parse("<a v='" + value + "' w='after'><b/></a>");
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(doc->root()->Attr(QName("", "v")), value);
  EXPECT_EQ(doc->root()->Attr(QName("", "w")), "after");
  EXPECT_NE(doc->root()->FirstChild(QName("", "b")), nullptr);
}

TEST(HostileTextTest, LongNamesAndNamespaces) {
  const std::string uri = "urn:" + Repeat("u", 100000);
  const std::string local = Repeat("n", 100000);
  std::string text =
      "<" + local + " xmlns='" + uri + "'><" + local + "/></" + local + ">";
  auto doc = Document::Parse(text);
  ASSERT_NE(doc, nullptr);
  EXPECT_TRUE(doc->root()->Is(QName(uri, local)));
  EXPECT_NE(doc->root()->FirstChild(QName(uri, local)), nullptr);
}

// ---------------------------------------------------------------------------
// Makes the first, second, third, ... allocation of a parse fail in turn,
// until a parse runs with no failure. Every failed parse must give null,
// leak nothing and leave the next parse unharmed.
TEST(AllocationFailureTest, EachFailureGivesNull) {
  if (!kCanFailAllocations) GTEST_SKIP() << "operator new is not replaced";
  // Big enough that the tree needs several heap blocks.
  std::string text =
      "<r xmlns='urn:r' xmlns:p='urn:p' big='" + Repeat("v", 20000) + "'>";
  std::string ids;
  for (int i = 0; i < 300; ++i) {
    text += "<p:c id='" + std::to_string(i) + "' p:k='x'/>";
    ids += (i == 0 ? "" : ",") + std::to_string(i);
  }
  text += "</r>";

  int failures = 0;
  for (long n = 0;; ++n) {
    allocation_failed = false;
    allocations_before_failure = n;
    std::unique_ptr<Document> doc = Document::Parse(text);
    allocations_before_failure = -1;
    if (allocation_failed) {
      ++failures;
      EXPECT_EQ(doc, nullptr) << "allocation " << n << " failed";
      continue;
    }
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(doc->root()->Attr(QName("", "big")).size(), 20000u);
    EXPECT_EQ(ChildIds(*doc->root(), QName("urn:p", "c")), ids);
    break;
  }
  // Failing only the first allocations would leave the handlers untried.
  EXPECT_GE(failures, 4);
}

// ---------------------------------------------------------------------------
TEST(ConcurrencyTest, ParsesAndReadsOnManyThreads) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  const std::string text =
      "<message xmlns='jabber:client' to='a@b/c' from='d@e/f' type='chat'>"
      "<body>hello</body>"
      "<x xmlns='urn:x' v='1'/><x xmlns='urn:x' v='2'/>"
      "</message>";
  auto shared = Document::Parse(text);
  ASSERT_NE(shared, nullptr);

  std::vector<int> good(kThreads, 0);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const QName x("urn:x", "x");
      for (int r = 0; r < kRounds; ++r) {
        auto own = Document::Parse(text);
        const Element* first = own ? own->root()->FirstChild(x) : nullptr;
        const Element* second = first ? first->NextSibling(x) : nullptr;
        if (second != nullptr && second->Attr(QName("", "v")) == "2" &&
            shared->root()->Attr(QName("", "to")) == "a@b/c") {
          ++good[t];
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(good[t], kRounds) << t;
}

}  // namespace

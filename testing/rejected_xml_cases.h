// Texts that the element layer must refuse, as one table for every suite
// that checks a refusal: the element layer's own, push handling and hostile
// input. Each case places its fault around or inside a document whose root
// and contents the suite gives, so that the element layer sees the fault
// alone and a push sees it in an otherwise valid stanza.
#ifndef PZQUEUE_TESTING_REJECTED_XML_CASES_H_
#define PZQUEUE_TESTING_REJECTED_XML_CASES_H_

#include <ostream>
#include <string>
#include <string_view>

namespace pztest {

struct RejectedXmlCase {
  const char* name;
  std::string_view prolog = "";  // before the root element
  std::string_view inside = "";  // first in the root, before the contents
  std::string_view epilog = "";  // after the root element
  // When set, the text ends with the contents and then `inside`: the root
  // is never closed.
  bool unclosed = false;
};

inline void PrintTo(const RejectedXmlCase& c, std::ostream* os) {
  *os << c.name;
}

// prolog + open + inside + contents + close + epilog (no close and no epilog
// for an unclosed case).
inline std::string RejectedDocument(const RejectedXmlCase& c,
                                    std::string_view open,
                                    std::string_view contents,
                                    std::string_view close) {
  std::string text(c.prolog);
  text += open;
  if (c.unclosed) {
    text += contents;
    text += c.inside;
    return text;
  }
  text += c.inside;
  text += contents;
  text += close;
  text += c.epilog;
  return text;
}

inline constexpr RejectedXmlCase kRejectedXmlCases[] = {
    // Document type declarations, with or without entities.
    {"Doctype", "<!DOCTYPE r>"},
    {"InternalEntity", "<!DOCTYPE r [<!ENTITY m 'x'>]>", "&m;"},
    {"ExternalEntity", "<!DOCTYPE r [<!ENTITY e SYSTEM 'file:///etc/passwd'>]>",
     "&e;"},
    {"DoctypeNamingAnExternalEntity",
     "<!DOCTYPE r SYSTEM 'file:///etc/passwd' [<!ENTITY e SYSTEM "
     "'file:///etc/passwd'>]>",
     "&e;"},
    // Comments and processing instructions.
    {"Comment", "", "<!-- c -->"},
    {"CommentAfterRoot", "", "", "<!-- c -->"},
    {"ProcessingInstruction", "", "<?pi x?>"},
    // XML declarations other than version 1.0 in UTF-8.
    {"XmlDeclarationVersion11", "<?xml version='1.1'?>"},
    {"XmlDeclarationLatin1", "<?xml version='1.0' encoding='ISO-8859-1'?>"},
    // Namespaces.
    {"UnboundPrefix", "", "<q:x/>"},
    // Invalid UTF-8.
    {"InvalidUtf8", "", "<b x='\xC3\x28'/>"},
    {"InvalidUtf8InAValue", "", "<b x='\xFF\xFE'/>"},
    // Not one whole document.
    {"Truncated", "", "", "", true},
    {"EndsInTheMiddle", "", "<b x='x", "", true},
    {"TwoRoots", "", "", "<r/>"},
};

}  // namespace pztest

#endif  // PZQUEUE_TESTING_REJECTED_XML_CASES_H_

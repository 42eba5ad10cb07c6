#pragma once
// Builds a ZRXMLElement tree from an XML text. The top element of the
// document is the one child of a synthetic root with an empty name. Parse
// errors are logged and the tree built so far is kept. Like CAXmlParser it
// refuses a document type declaration, texts over CAXmlParser::kMaxBodyBytes
// and nesting deeper than kMaxDepth.

#include "cloud/ZRXMLElement.h"

#include <QString>

namespace cloud {

class ZRXMLParser {
public:
    static constexpr int kMaxDepth = 256;

    // Never null.
    static ZRXMLElement::Ptr rootElementByParsingXMLString(const QString& text);
    // The same; error (when given) says why the parse stopped early.
    static ZRXMLElement::Ptr rootElementByParsingXMLString(const QString& text, QString* error);
};

} // namespace cloud

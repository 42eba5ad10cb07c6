#include "cloud/ZRXMLParser.h"

#include "cloud/CAXmlParser.h"
#include "diagnostics/ConnectionLog.h"

#include <QXmlStreamReader>

#include <vector>

namespace cloud {

ZRXMLElement::Ptr ZRXMLParser::rootElementByParsingXMLString(const QString& text) {
    return rootElementByParsingXMLString(text, nullptr);
}

ZRXMLElement::Ptr ZRXMLParser::rootElementByParsingXMLString(const QString& text, QString* error) {
    auto root = ZRXMLElement::initWithName(QString());
    auto fail = [&](const QString& why) {
        diagnostics::ConnectionLog::justToDebugConsole(2, why);
        if (error) *error = why;
        return root;
    };
    if (error) error->clear();
    const QByteArray data = text.toUtf8();
    if (data.size() > CAXmlParser::kMaxBodyBytes)
        return fail(QStringLiteral("Error: an XML text of %1 bytes is not parsed").arg(data.size()));

    QXmlStreamReader xml(data);
    xml.setNamespaceProcessing(false);
    std::vector<ZRXMLElement::Ptr> stack;
    while (!xml.atEnd()) {
        switch (xml.readNext()) {
        case QXmlStreamReader::StartDocument:
            stack.clear();
            break;
        case QXmlStreamReader::DTD:
            return fail(QStringLiteral("Error: a document type declaration is not accepted"));
        case QXmlStreamReader::StartElement: {
            if (int(stack.size()) >= kMaxDepth)
                return fail(QStringLiteral("Error: XML nested deeper than %1 elements").arg(kMaxDepth));
            auto element = ZRXMLElement::initWithName(xml.qualifiedName().toString());
            QMap<QString, QString> attributes;
            for (const QXmlStreamAttribute& a : xml.attributes())
                attributes[a.qualifiedName().toString()] = a.value().toString();
            element->setElementAttributesFromDictionary(attributes);
            (stack.empty() ? root : stack.back())->addChildElement(element);
            stack.push_back(element);
            break;
        }
        case QXmlStreamReader::Characters:
            if (!stack.empty()) stack.back()->appendElementCharacters(xml.text().toString());
            break;
        case QXmlStreamReader::EndElement:
            if (!stack.empty()) {
                const QString name = xml.qualifiedName().toString();
                if (stack.back()->elementName() != name)
                    diagnostics::ConnectionLog::justToDebugConsole(
                        2, QStringLiteral("unexpected xml element ending: %1 instead of %2")
                               .arg(name, stack.back()->elementName()));
                stack.pop_back();
            }
            break;
        default:
            break;
        }
    }
    if (xml.hasError())
        return fail(QStringLiteral("Error %1: %2, Line: %3, Column: %4")
                        .arg(int(xml.error()))
                        .arg(xml.errorString())
                        .arg(xml.lineNumber())
                        .arg(xml.columnNumber()));
    return root;
}

} // namespace cloud

// Answers of the cloud service: any bytes the server (or whoever sits in its
// place) sends as a response body, through the event parser and the tree
// builder. Besides not crashing: nothing read from a body is bigger than the
// body (no entity expansion), a parse says why it stopped early, and the tree
// never gets deeper than its limit.
#include "cloud/CAXmlParser.h"
#include "cloud/ZRXMLParser.h"

#include <QByteArray>
#include <QDir>
#include <QString>

#include <cstdlib>
#include <vector>

using cloud::CAXmlParser;
using cloud::ZRXMLElement;
using cloud::ZRXMLParser;

namespace {

qsizetype textSize(const QVariant& v) {
    switch (v.typeId()) {
    case QMetaType::QString: return v.toString().size();
    case QMetaType::QByteArray: return v.toByteArray().size();
    case QMetaType::QStringList: {
        qsizetype n = 0;
        for (const QString& s : v.toStringList()) n += s.size();
        return n;
    }
    case QMetaType::QVariantList: {
        qsizetype n = 0;
        for (const QVariant& e : v.toList()) n += textSize(e);
        return n;
    }
    case QMetaType::QVariantMap: {
        qsizetype n = 0;
        const QVariantMap m = v.toMap();
        for (auto it = m.begin(); it != m.end(); ++it) n += textSize(it.value());
        return n;
    }
    default: return 0;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Unknown elements are logged: keep the log out of the user's folders.
    const QString dir = QDir::tempPath() + "/fielddesk-fuzz-cloud-answer";
    QDir().mkpath(dir);
    setenv("XDG_STATE_HOME", dir.toUtf8().constData(), 1);
    setenv("XDG_DATA_HOME", dir.toUtf8().constData(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray body(reinterpret_cast<const char*>(data), qsizetype(size));

    CAXmlParser p;
    const bool complete = p.parseData(body);
    if (complete != p.error().isEmpty()) std::abort();
    const qsizetype collected = textSize(p.groups()) + textSize(p.servers()) + textSize(p.sharedServers()) +
                                textSize(QVariant(p.errors())) + textSize(p.userInfo()) +
                                textSize(p.statusInfos()) + textSize(p.teams()) + textSize(p.serviceInfo());
    // UTF-16 units never outnumber the bytes they came from (hex bytes are
    // half their text), so more means something was expanded.
    if (collected > body.size()) std::abort();
    const qsizetype elements = p.groups().size() + p.servers().size() + p.sharedServers().size() +
                               p.errors().size() + p.userInfo().size() + p.statusInfos().size();
    if (elements > body.size() / 3) std::abort();

    QString error;
    const auto root = ZRXMLParser::rootElementByParsingXMLString(QString::fromUtf8(body), &error);
    if (!root || !root->elementName().isEmpty()) std::abort();
    // Walk the tree without recursion and check its depth.
    std::vector<std::pair<ZRXMLElement::Ptr, int>> stack{{root, 0}};
    qsizetype characters = 0;
    while (!stack.empty()) {
        auto [element, depth] = stack.back();
        stack.pop_back();
        if (depth > ZRXMLParser::kMaxDepth) std::abort();
        characters += element->elementCharacters().size();
        for (const auto& child : element->childElements()) stack.push_back({child, depth + 1});
    }
    if (characters > body.size()) std::abort();
    (void)root->description();
    return 0;
}

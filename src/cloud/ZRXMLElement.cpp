#include "cloud/ZRXMLElement.h"

#include <QStack>

namespace cloud {

namespace {
QString escaped(const QString& s) {
    QString out = s.toHtmlEscaped();  // & < > "
    return out;
}
} // namespace

void ZRXMLElement::addChildElement(const Ptr& child) {
    if (child) childElementsDictionary_[child->elementName()].append(child);
}

void ZRXMLElement::setElementAttributesFromDictionary(const QMap<QString, QString>& attributes) {
    for (auto it = attributes.begin(); it != attributes.end(); ++it) elementAttributes_[it.key()] = it.value();
}

QList<ZRXMLElement::Ptr> ZRXMLElement::childElements() const {
    QList<Ptr> all;
    for (const QList<Ptr>& group : childElementsDictionary_) all += group;
    return all;
}

QList<ZRXMLElement::Ptr> ZRXMLElement::childElementsOfTag(const QString& tag) const {
    return childElementsDictionary_.value(tag);
}

ZRXMLElement::Ptr ZRXMLElement::childElementOfTag(const QString& tag) const {
    const auto it = childElementsDictionary_.constFind(tag);
    if (it == childElementsDictionary_.constEnd() || it->isEmpty()) return nullptr;
    return it->first();
}

QString ZRXMLElement::description() const {
    // Written without recursion: a tree is at most ZRXMLParser::kMaxDepth
    // deep, but elements made by hand need not be.
    QString out;
    struct Frame {
        const ZRXMLElement* element;
        QList<Ptr> children;
        qsizetype next = 0;
    };
    QStack<Frame> stack;
    auto open = [&](const ZRXMLElement* e) {
        out += u'<' + e->elementName_;
        for (auto it = e->elementAttributes_.begin(); it != e->elementAttributes_.end(); ++it)
            out += u' ' + it.key() + QStringLiteral("=\"") + escaped(it.value()) + u'"';
        out += u'>';
        Frame f{e, e->childElements()};
        if (f.children.isEmpty()) out += escaped(e->elementCharacters_);
        stack.push(f);
    };
    open(this);
    while (!stack.isEmpty()) {
        Frame& top = stack.top();
        if (top.next < top.children.size()) {
            const ZRXMLElement* child = top.children[top.next++].get();
            open(child);
            continue;
        }
        out += QStringLiteral("</") + top.element->elementName_ + u'>';
        stack.pop();
    }
    return out;
}

} // namespace cloud

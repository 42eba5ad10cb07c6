#pragma once
// One node of the small XML tree that ZRXMLParser builds: a tag name, its
// attributes, its children grouped by tag (each group in document order) and
// the character data directly inside it.

#include <QMap>
#include <QString>
#include <QList>

#include <memory>

namespace cloud {

class ZRXMLElement {
public:
    using Ptr = std::shared_ptr<ZRXMLElement>;

    explicit ZRXMLElement(const QString& name) : elementName_(name) {}
    static Ptr initWithName(const QString& name) { return std::make_shared<ZRXMLElement>(name); }

    void addChildElement(const Ptr& child);
    void setElementAttributesFromDictionary(const QMap<QString, QString>& attributes);
    void appendElementCharacters(const QString& text) { elementCharacters_ += text; }

    // Every child: the per-tag groups one after another, groups in tag order.
    QList<Ptr> childElements() const;
    // The group of one tag (empty when there is none).
    QList<Ptr> childElementsOfTag(const QString& tag) const;
    // The first child of that tag, or nullptr.
    Ptr childElementOfTag(const QString& tag) const;

    const QString& elementName() const { return elementName_; }
    const QMap<QString, QString>& elementAttributes() const { return elementAttributes_; }
    const QString& elementCharacters() const { return elementCharacters_; }

    // The element written back as XML text (attributes and text escaped).
    QString description() const;

private:
    QString elementName_;
    QMap<QString, QString> elementAttributes_;
    QMap<QString, QList<Ptr>> childElementsDictionary_;
    QString elementCharacters_;
};

} // namespace cloud

// The notifications that stay broadcast are declared once, in one header per
// layer that posts them. This reads the sources and checks, for every
// declared name, that the code uses the declaration and not a copy of the
// text, and that someone both posts and observes it, unless the declaration
// says which later feature will do the missing half.

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMap>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

namespace {

const QStringList kDeclarationHeaders = {
    "src/session/SessionNotifications.h",
    "src/sessionwindow/SessionWindowNotifications.h",
    "src/app/AppNotifications.h",
};

QString readFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll());
}

struct Declaration {
    QString constant;  // the C++ name
    QString text;      // the notification's name
    bool laterFeature = false;
    QString header;
};

// The names of a header; a name counts as a later feature's when the comment
// right above its declaration says "(later feature)".
QList<Declaration> declarationsIn(const QString& header, const QString& source) {
    QList<Declaration> out;
    static const QRegularExpression decl(R"re(inline constexpr char (\w+)\[\] = "(\w+)";)re");
    const QStringList lines = source.split('\n');
    for (int i = 0; i < lines.size(); ++i) {
        const auto m = decl.match(lines[i]);
        if (!m.hasMatch()) continue;
        const QString text = m.captured(2);
        // Payload keys are declared the same way; the names are what counts here.
        if (!text.endsWith("Notification") && !text.endsWith("Notificaion") && !text.startsWith("CommandChannel"))
            continue;
        Declaration d{m.captured(1), text, false, header};
        for (int j = i - 1; j >= 0 && lines[j].trimmed().startsWith("//"); --j)
            if (lines[j].contains("(later feature)")) d.laterFeature = true;
        out << d;
    }
    return out;
}

// Every C++ source and header under dir, by path relative to the root.
QMap<QString, QString> sourcesUnder(const QString& root, const QString& dir) {
    QMap<QString, QString> files;
    QDirIterator it(root + "/" + dir, {"*.cpp", "*.h"}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files.insert(QDir(root).relativeFilePath(path), readFile(path));
    }
    return files;
}

// Code without its comments, so that a name mentioned in a comment is no use.
QString withoutComments(QString code) {
    static const QRegularExpression line(R"(//[^\n]*)");
    static const QRegularExpression block(R"(/\*.*?\*/)", QRegularExpression::DotMatchesEverythingOption);
    return code.remove(block).remove(line);
}

} // namespace

TEST(NotificationNames, EachBroadcastIsDeclaredOnceAndHasBothEndsOrALaterFeature) {
    const QString root = QStringLiteral(FIELDDESK_SOURCE_DIR);
    QList<Declaration> declared;
    for (const QString& header : kDeclarationHeaders) {
        const QString text = readFile(root + "/" + header);
        ASSERT_FALSE(text.isEmpty()) << header.toStdString();
        declared << declarationsIn(header, text);
    }
    ASSERT_GE(declared.size(), 10) << "the declarations were not found";

    const QMap<QString, QString> src = sourcesUnder(root, "src");
    QMap<QString, QString> tests = sourcesUnder(root, "tests");
    tests.remove("tests/app/NotificationNamesTest.cpp");

    QMap<QString, QString> seen;  // text -> header, for names declared twice
    for (const Declaration& d : declared) {
        SCOPED_TRACE(d.text.toStdString());
        EXPECT_FALSE(seen.contains(d.text)) << "also declared in " << seen.value(d.text).toStdString();
        seen.insert(d.text, d.header);

        // Nobody spells the name out but its declaration.
        const QString quoted = '"' + d.text + '"';
        for (const QMap<QString, QString>* files : {&src, static_cast<const QMap<QString, QString>*>(&tests)}) {
            for (auto it = files->cbegin(); it != files->cend(); ++it) {
                if (kDeclarationHeaders.contains(it.key())) continue;
                EXPECT_FALSE(withoutComments(it.value()).contains(quoted))
                    << it.key().toStdString() << " copies the name instead of using " << d.constant.toStdString();
            }
        }

        // Posted and observed in the program (tests do not count).
        const QRegularExpression posted(R"(post\(\s*(?:\w+::)*)" + d.constant + R"(\b)");
        const QRegularExpression observed(R"(addObserver\(\s*(?:\w+::)*)" + d.constant + R"(\b)");
        bool isPosted = false, isObserved = false;
        for (auto it = src.cbegin(); it != src.cend(); ++it) {
            const QString code = withoutComments(it.value());
            isPosted = isPosted || code.contains(posted);
            isObserved = isObserved || code.contains(observed);
        }
        if (!d.laterFeature) {
            EXPECT_TRUE(isPosted) << "declared but posted nowhere, and not marked as a later feature's";
            EXPECT_TRUE(isObserved) << "declared but observed nowhere, and not marked as a later feature's";
        } else {
            EXPECT_TRUE(isPosted || isObserved) << "marked as a later feature's, but nothing here uses it";
        }
    }
}

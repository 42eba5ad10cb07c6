// Launch URLs: any text a web page, a message or a command line may hand the
// program. Checks what the parser promises for every input, and that masking
// the security code in a command line leaves nothing of it to the parser.
#include "app/LaunchUrl.h"

#include <QString>

#include <cstdlib>
#include <string>

using app::LaunchUrl;
using Outcome = app::LaunchUrlParse::Outcome;

namespace {

bool plainNumberIn(const QString& text, int low, int high) {
    if (text.isEmpty() || text.size() > 5) return false;
    for (QChar c : text)
        if (c < '0' || c > '9') return false;
    const int v = text.toInt();
    return v >= low && v <= high;
}

void checkShown(const QString& shown) {
    int characters = 0;
    for (qsizetype i = 0; i < shown.size(); ++i) {
        const QChar c = shown.at(i);
        if (c.isHighSurrogate() && i + 1 < shown.size() && shown.at(i + 1).isLowSurrogate()) {
            ++i;
        } else if (c.category() == QChar::Other_Format || c.category() == QChar::Other_Control ||
                   c.category() == QChar::Separator_Line || c.category() == QChar::Separator_Paragraph ||
                   c.isSurrogate()) {
            std::abort();
        }
        ++characters;
    }
    if (characters > LaunchUrl::kMaxShownNameLength) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const QString url = QString::fromUtf8(bytes.data(), qsizetype(bytes.size()));
    const app::LaunchUrlParse p = LaunchUrl::parse(url);

    // Every URL that does not connect says why; one that connects is whole.
    if (p.error.isEmpty() != (p.outcome == Outcome::Connect)) std::abort();
    if (p.outcome == Outcome::Connect) {
        if (p.request.ip.isEmpty()) std::abort();
        if (!plainNumberIn(p.request.port, 1, LaunchUrl::kMaxPort)) std::abort();
        if (!plainNumberIn(p.request.resolution, 0, 3)) std::abort();
        const session::ConnectionRecord r = LaunchUrl::createLaunchRecord(p.request, std::nullopt);
        if (r.port != p.request.port.toInt() || r.resolution != p.request.resolution.toInt()) std::abort();
        checkShown(r.name);
        // The address comes first, whatever the name.
        const QString target = LaunchUrl::describeTarget(r);
        if (!target.startsWith(r.address) && !target.startsWith('[' + r.address + ']')) std::abort();
    }
    // The logged query shows no code.
    for (const QString& part : p.loggableQuery.split('&'))
        if (part.startsWith(QLatin1String("securitycode")) && part != QLatin1String("securitycode=***")) std::abort();
    checkShown(LaunchUrl::shownName(url));

    // As a command-line argument: masked in place, same length, and the
    // parser finds no code in it but asterisks.
    std::string arg(bytes.c_str());  // up to the first NUL, as argv holds it
    const size_t before = arg.size();
    LaunchUrl::maskSecurityCode(arg.data());
    if (std::string(arg.c_str()).size() != before) std::abort();
    const app::LaunchUrlParse masked = LaunchUrl::parse(QString::fromUtf8(arg.data(), qsizetype(arg.size())));
    if (masked.request.securitycode)
        for (QChar c : *masked.request.securitycode)
            if (c != '*') std::abort();
    return 0;
}

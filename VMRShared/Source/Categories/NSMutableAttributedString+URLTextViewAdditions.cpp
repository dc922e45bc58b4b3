/*
 * Finds the words of a text document that stand for openable addresses and formats them as links.
 * detectURLs() walks the blocks and asks addressForWord() about each run of non-space characters;
 * an invalid URL means that the word stays text. The keyword, its page and the support address
 * live in one process-wide object, so a change affects later scans only, and links already made
 * keep their target.
 */
#include "NSMutableAttributedString+URLTextViewAdditions.h"

#include "Format.h"
#include "SafeLinks.h"

#include <QRegularExpression>
#include <QTextBlock>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>

namespace NSMutableAttributedStringURLTextViewAdditions {

namespace {

struct Settings {
    QString keyword = QStringLiteral("Glimtra");
    QUrl page = QUrl(QStringLiteral("https://www.velmarook.com/glimtra"));
    QString supportEmail = QStringLiteral("support@velmarook.com");
};

Settings& settings()
{
    static Settings s;
    return s;
}

} // namespace

void setKeywordLink(const QString& keyword, const QUrl& page)
{
    settings().keyword = keyword;
    settings().page = page;
}

void setSupportEmailAddress(const QString& address) { settings().supportEmail = address; }

// The first matching test decides, so a word holding "://" is judged by its scheme and never
// reaches the keyword or mail tests. Schemes are lowercased before the comparison, but the
// prefixes are case-sensitive.
QUrl addressForWord(const QString& w)
{
    QString address;
    if (w.contains(QLatin1String("://"))) {
        // Only web and file-transfer addresses: a word of any scheme would otherwise become
        // something the desktop runs.
        const QString scheme = w.left(w.indexOf(QLatin1String("://"))).toLower();
        if (scheme != QLatin1String("http") && scheme != QLatin1String("https") && scheme != QLatin1String("ftp"))
            return {};
        address = w;
    } else if (w.startsWith(QLatin1String("www."))) {
        address = stringWithFormat("http://%@", w);
    } else if (w.startsWith(QLatin1String("ftp."))) {
        address = stringWithFormat("ftp://%@", w);
    } else if (w.startsWith(QLatin1String("gopher."))) {
        address = stringWithFormat("gopher://%@", w);
    } else if (w.startsWith(QLatin1String("mailto:")) || w.startsWith(QLatin1String("nap:"))) {
        address = w;
    } else if (!settings().keyword.isEmpty() && w == settings().keyword) {
        // The page already is a QUrl, so it skips the strict parse below but must pass the same
        // openable test.
        return SafeLinks::isOpenable(settings().page) ? settings().page : QUrl();
    } else if (!settings().supportEmail.isEmpty() && w == settings().supportEmail) {
        address = QStringLiteral("mailto:") + w;
    } else {
        return {};
    }
    // Only what a click will open becomes a link ("gopher." and "nap:" words stay text, as does
    // an address without a host).
    const QUrl url(address, QUrl::StrictMode);
    return url.isValid() && SafeLinks::isOpenable(url) ? url : QUrl();
}

void detectURLs(QTextDocument& document, const QColor& colour)
{
    static const QRegularExpression word(QStringLiteral("\\S+"));
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        auto it = word.globalMatch(block.text());
        while (it.hasNext()) {
            const auto m = it.next();
            const QUrl url = addressForWord(m.captured());
            if (!url.isValid())
                continue;
            QTextCursor cursor(&document);
            // Match offsets count from the start of the block: a word at 3 to 8 in a block at
            // position 100 selects 103 to 108.
            cursor.setPosition(block.position() + int(m.capturedStart()));
            cursor.setPosition(block.position() + int(m.capturedEnd()), QTextCursor::KeepAnchor);
            QTextCharFormat format;
            format.setAnchor(true);
            format.setAnchorHref(url.toString(QUrl::FullyEncoded));
            format.setFontUnderline(true);
            format.setForeground(colour);
            // Merging sets only the properties named above, so the word keeps its other
            // formatting. The text itself does not change, which keeps the remaining matches'
            // offsets valid.
            cursor.mergeCharFormat(format);
        }
    }
}

} // namespace NSMutableAttributedStringURLTextViewAdditions

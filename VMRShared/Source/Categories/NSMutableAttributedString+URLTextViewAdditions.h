#pragma once
// Turning the web and mail addresses in a text into links: each word (a run of characters other
// than white space) that is an http or https address, begins with "www.", "ftp." or "gopher.",
// is a "mailto:" or "nap:" address, or is the configured keyword or support address becomes a
// link (anchor, single underline, the given colour). Main thread (documents belong to views).

#include <QColor>
#include <QString>
#include <QUrl>

class QTextDocument;

namespace NSMutableAttributedStringURLTextViewAdditions {

// The address a word stands for, or an invalid URL when it is no link.
QUrl addressForWord(const QString& word);
void detectURLs(QTextDocument& document, const QColor& colour);

// The deployment's keyword and the page it links to, and the support mailbox.
void setKeywordLink(const QString& keyword, const QUrl& page);
void setSupportEmailAddress(const QString& address);

} // namespace NSMutableAttributedStringURLTextViewAdditions

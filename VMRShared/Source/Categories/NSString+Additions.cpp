/*
 * Escapes, strips, joins and regex-processes strings. The regex functions convert to UTF-8,
 * compile the pattern on each call and convert the result back; a pattern that does not compile is
 * logged and yields false, a null string or the unchanged text. Slugs are built on the regex
 * replacement, and file names on the character-set and whitespace strippers, so changes to those
 * helpers alter both.
 */
#include "NSString+Additions.h"

#include "Log.h"

// Must precede the include: it maps the generic pcre2_ names to the 8-bit library, which fits the
// UTF-8 buffers used here.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>

namespace NSStringAdditions {

namespace {

// These deleters let the early returns below release PCRE2 objects without explicit cleanup.
struct CodeFree {
    void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
struct MatchFree {
    void operator()(pcre2_match_data* m) const { pcre2_match_data_free(m); }
};
using Code = std::unique_ptr<pcre2_code, CodeFree>;
using MatchData = std::unique_ptr<pcre2_match_data, MatchFree>;

Code compile(const QString& pattern)
{
    const QByteArray p = pattern.toUtf8();
    int error = 0;
    PCRE2_SIZE offset = 0;
    // UTF mode so that groups never split a character; subjects come from QString and are
    // always valid UTF-8.
    Code code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(p.constData()), PCRE2_SIZE(p.size()), PCRE2_UTF, &error,
                            &offset, nullptr));
    if (!code) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(error, message, sizeof message);
        VMR_LOG_VERBOSE(Shared, "Regex %@ does not compile at %d: %s", pattern, int(offset),
                        reinterpret_cast<const char*>(message));
    }
    return code;
}

bool isKept(uchar c, const char* keep)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    for (const char* k = keep; *k; ++k)
        if (uchar(*k) == c)
            return true;
    return false;
}

// Works on UTF-8 bytes, so one character can give several escapes: "é" becomes %C3%A9 and a space
// becomes %20.
QString percentEscape(const QString& text, const char* keep)
{
    static const char hex[] = "0123456789ABCDEF";
    QString out;
    const QByteArray utf8 = text.toUtf8();
    out.reserve(utf8.size());
    for (const char ch : utf8) {
        const uchar c = uchar(ch);
        // The range test comes first, so control bytes, space, DEL and non-ASCII bytes are escaped
        // whatever keep holds.
        if (c < 0x80 && c > 0x20 && c != 0x7F && isKept(c, keep)) {
            out += QLatin1Char(char(c));
        } else {
            out += QLatin1Char('%');
            out += QLatin1Char(hex[c >> 4]);
            out += QLatin1Char(hex[c & 15]);
        }
    }
    return out;
}

bool isBlankOrTab(QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); }

} // namespace

bool isEmpty(const QString& text) { return text.isEmpty(); }

// A percent sign is not kept, so text that is already escaped gets escaped again: "%20" becomes
// "%2520".
QString urlencode(const QString& text)
{
    // The characters that may stand in a URL as they are (reserved and unreserved of RFC 2396).
    return percentEscape(text, "-_.!~*'();/?:@&=+$,");
}

// The characters that separate mailto fields, "?", "&" and "=", are escaped, so a value containing
// them stays one value; "&" becomes %26.
QString mailtoEscape(const QString& text)
{
    // RFC 6068 qchar: unreserved / some-delims / ":" / "@".
    return percentEscape(text, "-._~!$'()*+,;:@");
}

QString stringByReplacing(const QString& text, const QString& target, const QString& replacement)
{
    if (target.isEmpty())
        return text;
    QString out = text;
    return out.replace(target, replacement);
}

// Symbols are removed before blanks are collapsed, so the gap they leave closes up: "A & B" goes
// through "a  b" to "a-b". Patterns are compiled without PCRE2_UCP, so \w covers ASCII only and
// "Café" gives "caf". Text with nothing left, such as "!!!", gives "n-a".
QString slugify(const QString& text)
{
    QString s = text.toLower();
    qsizetype b = 0, e = s.size();
    while (b < e && isBlankOrTab(s.at(b)))
        ++b;
    while (e > b && isBlankOrTab(s.at(e - 1)))
        --e;
    s = s.mid(b, e - b);
    s = stringByReplacingOccurrencesOfRegex(s, QStringLiteral("[^\\w\\s-]+"), QString());
    s = stringByReplacingOccurrencesOfRegex(s, QStringLiteral("[-\\s]+"), QStringLiteral("-"));
    return s.isEmpty() ? QStringLiteral("n-a") : s;
}

// Compares whole code points, so a character stored as a surrogate pair is matched as one unit.
QString stripCharacterSet(const QString& characters, const QString& text)
{
    const QList<uint> set = characters.toUcs4();
    return stripCharacterSet([&set](char32_t c) { return set.contains(uint(c)); }, text);
}

QString stripCharacterSet(const std::function<bool(char32_t)>& inSet, const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (const uint c : text.toUcs4())
        if (!inSet(char32_t(c)))
            out += QString::fromUcs4(reinterpret_cast<const char32_t*>(&c), 1);
    return out;
}

// Any run of whitespace, even a single tab or newline, becomes one space. Runs at the ends are
// shortened too, not removed.
QString stripMultipleWhitespaceFromString(const QString& text)
{
    QString out;
    out.reserve(text.size());
    bool inRun = false;
    for (const QChar c : text) {
        if (c.isSpace()) {
            if (!inRun)
                out += QLatin1Char(' ');
            inRun = true;
        } else {
            out += c;
            inRun = false;
        }
    }
    return out;
}

// Digits and punctuation go as well, apart from the hyphen: "Report 2: a/b" becomes "Report 2 ab",
// then "Report  ab", and the last step closes the double space. The result can be empty, as for
// "123".
QString stripForUsageAsFile(const QString& text)
{
    QString s = stripCharacterSet(QStringLiteral(":/\\"), text.trimmed());
    s = stripCharacterSet(
        [](char32_t c) {
            if (c == U' ' || c == U'\t' || c == U'-')
                return false;
            const auto cat = QChar::category(c);
            // Combining marks count as letters here, so an accent stored separately stays with its
            // base letter.
            const bool letter = cat == QChar::Letter_Uppercase || cat == QChar::Letter_Lowercase ||
                                cat == QChar::Letter_Titlecase || cat == QChar::Letter_Modifier ||
                                cat == QChar::Letter_Other || cat == QChar::Mark_NonSpacing ||
                                cat == QChar::Mark_SpacingCombining || cat == QChar::Mark_Enclosing;
            return !letter;
        },
        s);
    return stripMultipleWhitespaceFromString(s);
}

// The match is unanchored, so a hit anywhere in the text counts; patterns need ^ and $ to cover
// the whole of it.
bool isMatchedByRegex(const QString& text, const QString& pattern)
{
    const Code code = compile(pattern);
    if (!code)
        return false;
    const QByteArray subject = text.toUtf8();
    MatchData md(pcre2_match_data_create_from_pattern(code.get(), nullptr));
    return pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(subject.constData()), PCRE2_SIZE(subject.size()), 0,
                       0, md.get(), nullptr) >= 0;
}

QString stringByMatchingRegex(const QString& text, const QString& pattern, int group)
{
    if (group < 0)
        return {};
    const Code code = compile(pattern);
    if (!code)
        return {};
    const QByteArray subject = text.toUtf8();
    MatchData md(pcre2_match_data_create_from_pattern(code.get(), nullptr));
    const int rc = pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(subject.constData()),
                               PCRE2_SIZE(subject.size()), 0, 0, md.get(), nullptr);
    // rc is one more than the highest group that was set, so this also covers group numbers the
    // pattern lacks.
    if (rc <= 0 || group >= rc)
        return {};
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
    const PCRE2_SIZE start = ov[2 * group], end = ov[2 * group + 1];
    // A lower group can still be unset: "(a)|(b)" on "b" gives rc = 3 with group 1 unset and group
    // 2 holding "b".
    if (start == PCRE2_UNSET)
        return {};
    // The offsets count UTF-8 bytes, so they index subject and not the UTF-16 text.
    return QString::fromUtf8(subject.constData() + start, qsizetype(end - start));
}

QString stringByReplacingOccurrencesOfRegex(const QString& text, const QString& pattern, const QString& replacement)
{
    const Code code = compile(pattern);
    if (!code)
        return text;
    const QByteArray subject = text.toUtf8();
    const QByteArray repl = replacement.toUtf8();
    // OVERFLOW_LENGTH makes a too-small buffer report the size it needs, which the second pass
    // relies on. The other two flags make unset and unknown groups in the replacement expand to
    // nothing instead of failing.
    const uint32_t options = PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH | PCRE2_SUBSTITUTE_UNSET_EMPTY |
                             PCRE2_SUBSTITUTE_UNKNOWN_UNSET;
    QByteArray out(subject.size() + repl.size() + 64, Qt::Uninitialized);
    // The first pass uses an estimated size, and the second runs only if that was too small.
    for (int pass = 0; pass < 2; ++pass) {
        PCRE2_SIZE length = PCRE2_SIZE(out.size());
        const int rc = pcre2_substitute(code.get(), reinterpret_cast<PCRE2_SPTR>(subject.constData()),
                                        PCRE2_SIZE(subject.size()), 0, options, nullptr, nullptr,
                                        reinterpret_cast<PCRE2_SPTR>(repl.constData()), PCRE2_SIZE(repl.size()),
                                        reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
        if (rc == PCRE2_ERROR_NOMEMORY) {
            out.resize(qsizetype(length)); // the length needed, with room for the terminator
            continue;
        }
        // A "$" in the replacement starts a group reference, so a malformed one such as a lone "$"
        // ends here with the text unchanged.
        if (rc < 0) {
            VMR_LOG_VERBOSE(Shared, "Regex replacement %@ failed (%d)", replacement, rc);
            return text;
        }
        return QString::fromUtf8(out.constData(), qsizetype(length));
    }
    return text;
}

} // namespace NSStringAdditions

namespace NSMutableStringAdditions {

// The separator depends only on text having content, so appending an empty string to "a" still
// adds the separator.
void appendString(QString& text, const QString& string, const QString& separator)
{
    if (!text.isEmpty())
        text += separator;
    text += string;
}

void appendWithComma(QString& text, const QString& string)
{
    // Only null is skipped; an empty but non-null string turns "a" into "a, ".
    if (string.isNull())
        return;
    appendString(text, string, QStringLiteral(", "));
}

} // namespace NSMutableStringAdditions

#pragma once
// Text helpers shared by the whole product: emptiness, URL escaping, literal and regular-expression
// replacing, slugs and file-name-safe texts. Regular expressions are PCRE patterns compiled with
// default options (a match is searched anywhere; "." stops at a newline) on the text's UTF-8 form;
// \w, \s and \d are ASCII classes. Replacements may refer to groups as $1 or ${1} ($$ is a
// dollar). All functions are pure and thread-safe.

#include <QString>

#include <functional>

namespace NSStringAdditions {

bool isEmpty(const QString& text);

// Percent-escapes (UTF-8) what may not stand in a URL; characters that are legal in one, such as
// "&", "=", "?" and "/", stay. Not for values inside a query: see mailtoEscape().
QString urlencode(const QString& text);
// Escapes a header value of a mailto URL (RFC 6068): everything but the unreserved characters and
// "!$'()*+,;:@" is percent-escaped (UTF-8), "&", "=", "?", "#", "%" and "/" among them, so that
// no character ends the value early.
QString mailtoEscape(const QString& text);

// Every occurrence of target, left to right without overlap, replaced; a copy when there is none.
QString stringByReplacing(const QString& text, const QString& target, const QString& replacement);
// Lower case, trimmed, only word characters, blanks and "-" left, each run of "-" and white space
// made one "-"; "n-a" when nothing is left.
QString slugify(const QString& text);
// The text without the characters in characters (or those the predicate picks).
QString stripCharacterSet(const QString& characters, const QString& text);
QString stripCharacterSet(const std::function<bool(char32_t)>& inSet, const QString& text);
// Each run of white space and newlines made one blank.
QString stripMultipleWhitespaceFromString(const QString& text);
// Trimmed; ":", "/" and "\" removed; only letters, blanks, tabs and "-" kept; white space runs
// made one blank.
QString stripForUsageAsFile(const QString& text);

// True when the pattern matches anywhere in text (false for a pattern that does not compile).
bool isMatchedByRegex(const QString& text, const QString& pattern);
// The text of that group of the first match (0: the whole match); null for a negative group, a
// pattern that does not compile, no match, or a group the match did not set.
QString stringByMatchingRegex(const QString& text, const QString& pattern, int group);
// Every match replaced (groups as $1); a copy when the pattern does not compile.
QString stringByReplacingOccurrencesOfRegex(const QString& text, const QString& pattern, const QString& replacement);

} // namespace NSStringAdditions

namespace NSMutableStringAdditions {

// Appends separator first when text is not empty, then string.
void appendString(QString& text, const QString& string, const QString& separator);
// Nothing for a null string; otherwise ", " first when text is not empty, then string.
void appendWithComma(QString& text, const QString& string);

} // namespace NSMutableStringAdditions

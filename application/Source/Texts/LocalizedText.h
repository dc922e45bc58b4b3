#pragma once
// The program's translated texts, by translation table. Most are looked up by their English
// wording; some by a key of their own, answering their English wording where no translation is
// installed.

#include <QCoreApplication>
#include <QLatin1String>
#include <QString>

// The text of english in the table, looked up by its wording.
inline QString textIn(const char* table, const char* english) { return QCoreApplication::translate(table, english); }

// The text of key in the table, or english where the table has none.
inline QString localizedIn(const char* table, const char* key, const QString& english)
{
    const QString t = QCoreApplication::translate(table, key);
    return t == QLatin1String(key) ? english : t;
}
inline QString localizedIn(const char* table, const char* key, const char* english)
{
    return localizedIn(table, key, QString::fromUtf8(english));
}

// The shell's table "text".
inline QString text(const char* english) { return textIn("text", english); }
inline QString localized(const char* key, const QString& english) { return localizedIn("text", key, english); }
inline QString localized(const char* key, const char* english) { return localizedIn("text", key, english); }

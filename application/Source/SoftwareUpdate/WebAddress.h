#pragma once
// The one rule for addresses that the application itself sends to or fetches from (crash
// reports, the update feed): HTTPS, or plain HTTP to a literal loopback address (tests and
// local servers), never a name that would have to be resolved. Any thread.

#include <QByteArray>
#include <QUrl>

struct VMRError;

namespace WebAddress {

bool allowed(const QUrl& url);
// The body of a GET through libcurl, without following redirects (a redirect could lead to a
// plain address); at most maxBytes. Null, with *error, when the address is not allowed, the
// transfer fails or the server answers other than 2xx.
QByteArray get(const QUrl& url, const QByteArray& userAgent, VMRError* error, qsizetype maxBytes = 4 << 20);

} // namespace WebAddress

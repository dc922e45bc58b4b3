#pragma once
// Addresses that the interface kit hands to the desktop when a link is clicked: only web pages
// (http, https) and file-transfer servers (ftp), each with a host, and mail (mailto) to a
// mailbox. Other schemes (file, smb, custom handlers) could run or expose local things from text
// that anyone may write, so they are refused. Main thread.

#include <QUrl>

namespace SafeLinks {

bool isOpenable(const QUrl& url);
// Opens the address with the desktop's handler when it is openable; otherwise logs a warning.
// True when it was handed on.
bool open(const QUrl& url);

} // namespace SafeLinks

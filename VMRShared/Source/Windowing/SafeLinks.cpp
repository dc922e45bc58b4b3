#include "SafeLinks.h"

#include "Log.h"

#include <QDesktopServices>

namespace SafeLinks {

bool isOpenable(const QUrl& url)
{
    if (!url.isValid())
        return false;
    const QString scheme = url.scheme().toLower();
    // A web or file-transfer address names a server; a mail address names a mailbox.
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https") || scheme == QLatin1String("ftp"))
        return !url.host().isEmpty();
    if (scheme == QLatin1String("mailto"))
        return !url.path().isEmpty();
    return false;
}

bool open(const QUrl& url)
{
    if (!isOpenable(url)) {
        VMR_LOG_WARN(Shared, "Not opening %@: only web, file-transfer and mail addresses are opened", url.toString());
        return false;
    }
    return QDesktopServices::openUrl(url);
}

} // namespace SafeLinks

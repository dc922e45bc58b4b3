#include "SafeLinks.h"

#include "Log.h"

#include <QDesktopServices>

namespace SafeLinks {

bool isOpenable(const QUrl& url)
{
    if (!url.isValid())
        return false;
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https") || scheme == QLatin1String("mailto");
}

bool open(const QUrl& url)
{
    if (!isOpenable(url)) {
        VMR_LOG_WARN(Shared, "Not opening %@: only web and mail addresses are opened", url.toString());
        return false;
    }
    return QDesktopServices::openUrl(url);
}

} // namespace SafeLinks

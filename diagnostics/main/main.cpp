// VMRDiagnostics: files a support ticket for one of the maker's products.
#include "AppController.h"
#include "Support.h"
#include "UserDefaults.h"
#include "WindowFrameAutosave.h"

#include <QApplication>
#include <QUrl>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("VMRDiagnostics"));
    WindowFrameAutosave::keepWindowsOnScreen(app);
    UserDefaults& defaults = UserDefaults::standard();
    defaults.setArgumentDomain(app.arguments().mid(1));
    // Where the support configuration comes from (https only) and whom to trust for it.
    const QString url = defaults.stringForKey(QStringLiteral("supportDataURL"));
    if (!url.isEmpty())
        Support::setSupportDataURL(QUrl(url));
    const QString ca = defaults.stringForKey(QStringLiteral("supportCertificateAuthorityFile"));
    if (!ca.isEmpty())
        Support::setCertificateAuthorityFile(ca);

    AppController controller(defaults);
    controller.awakeFromNib();
    // The main window shows before the loop opens the intro that blocks it: a sheet opened
    // while its window is not on the screen stands below that window once it shows.
    controller.applicationDidFinishLaunching();
    return app.exec();
}

/*
 * Keeps two values in the user defaults: a counter of runs and a map of the products whose intro
 * was declined. The launch check raises the counter and reads the map, and ok() writes the map.
 * tryItNow() ends in ok(), so both buttons store the choice in the same way.
 */
#include "IntroWindowController.h"

#include "NotificationCenter.h"
#include "UserDefaults.h"

#include <QVariantMap>

bool IntroWindowController::possiblyLaunchIntroWindowWithProduct(const QString& product, IntroWindowDelegate* delegate)
{
    UserDefaults& defaults = UserDefaults::standard();
    const QVariantMap shownFor = defaults.objectForKey(kUploadIntro).toMap();
    const int runs = defaults.objectForKey(kVMRUpTimesRun).toInt();
    defaults.setObject(kVMRUpTimesRun, runs + 1);
    defaults.synchronize();
    // runs is the count before this start: 0 and 1 end here, and the third start reads 2 and goes
    // on.
    if (runs < 2)
        return false;
    bool shown = shownFor.contains(product);
    // The delegate has the last word and can overrule the stored mark either way.
    if (delegate)
        shown = delegate->shownIntroWindowBefore(shown);
    return !shown;
}

void IntroWindowController::ok(const QString& product, bool dontShowAgain)
{
    UserDefaults& defaults = UserDefaults::standard();
    if (dontShowAgain) {
        QVariantMap shownFor = defaults.objectForKey(kUploadIntro).toMap();
        shownFor.insert(product, 1);
        defaults.setObject(kUploadIntro, shownFor);
    }
    defaults.synchronize();
}

void IntroWindowController::tryItNow(const QString& product, bool dontShowAgain, IntroWindowDelegate* delegate)
{
    if (delegate)
        delegate->tryingUploaderNow();
    NotificationCenter::defaultCenter().postNotification(kShowUploaderUINotification);
    ok(product, dontShowAgain);
}

QString IntroWindowController::imageNameForProduct(const QString& product)
{
    if (product == QLatin1String("Braskel"))
        return QStringLiteral("Braskel-Intro");
    if (product == QLatin1String("Glimtra HD"))
        return QStringLiteral("Glimtra-HD-Intro");
    return QStringLiteral("Glimtra-Intro");
}

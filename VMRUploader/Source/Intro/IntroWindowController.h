#pragma once
// Whether the hosting intro is shown at start-up: from the third run on, until the user asked not
// to see it again for that product. The window itself is the application's to show; this class
// keeps the count and the per-product choice in the user defaults.

#include <QString>

inline const QString kVMRUpTimesRun = QStringLiteral("vmr_up_times_run");
inline const QString kUploadIntro = QStringLiteral("uploadIntro");
inline const QString kShowUploaderUINotification = QStringLiteral("kShowUploaderUINotification");

class IntroWindowDelegate {
public:
    virtual ~IntroWindowDelegate() = default;
    // Given whether the product is marked as shown; answers whether it counts as shown.
    virtual bool shownIntroWindowBefore(bool marked) { return marked; }
    virtual void tryingUploaderNow() {}
};

class IntroWindowController {
public:
    // Counts this run; true when the intro is to be shown for the product now.
    static bool possiblyLaunchIntroWindowWithProduct(const QString& product, IntroWindowDelegate* delegate);
    // The OK button: with dontShowAgain the product is not introduced again.
    static void ok(const QString& product, bool dontShowAgain);
    // The try-now button: tells the delegate, posts kShowUploaderUINotification, then acts as OK.
    static void tryItNow(const QString& product, bool dontShowAgain, IntroWindowDelegate* delegate);
    // "Braskel-Intro", "Glimtra-HD-Intro" or "Glimtra-Intro" (also for any other name).
    static QString imageNameForProduct(const QString& product);
};

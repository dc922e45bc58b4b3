#include "GeneralPrefsController.h"

#include "UserDefaults.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QVBoxLayout>
#include <QWidget>

namespace {
const bool registered = [] {
    GenericPreferencesPaneController2::registerClass(QStringLiteral("GeneralPrefsController"),
                                                     [] { return new GeneralPrefsController; });
    return true;
}();
} // namespace

QString GeneralPrefsController::paneName() const { return QCoreApplication::translate("Preferences", "General"); }

QString GeneralPrefsController::paneToolTip() const { return QCoreApplication::translate("Preferences", "General options"); }

QWidget* GeneralPrefsController::loadView()
{
    auto* view = new QWidget;
    auto* layout = new QVBoxLayout(view);
    const struct {
        const char* key;
        const char* title;
    } switches[] = {{"promptToSaveChanges", "Ask before discarding changed presets"}};
    for (const auto& s : switches) {
        const QString key = QString::fromLatin1(s.key);
        auto* box = new QCheckBox(QCoreApplication::translate("Preferences", s.title), view);
        box->setObjectName(key);
        box->setChecked(UserDefaults::standard().boolForKey(key));
        QObject::connect(box, &QCheckBox::toggled, view, [key](bool on) { UserDefaults::standard().setBool(key, on); });
        layout->addWidget(box);
    }
    layout->addStretch();
    return view;
}

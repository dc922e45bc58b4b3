/*
 * Keeps one table from class name to maker, by which panes are created, and loads each pane's icon
 * and view at most once.
 */
#include "GenericPreferencesPaneController2.h"

#include <QHash>
#include <QWidget>

namespace {
QHash<QString, GenericPreferencesPaneController2::Maker>& makers()
{
    // Made on first call, because panes in other source files register during static
    // initialisation, whose order across files is not fixed.
    static QHash<QString, GenericPreferencesPaneController2::Maker> m;
    return m;
}
} // namespace

// The QPointer is null once a parent widget has deleted the view, so it is not deleted twice.
GenericPreferencesPaneController2::~GenericPreferencesPaneController2() { delete view_.data(); }

void GenericPreferencesPaneController2::registerClass(const QString& className, Maker maker)
{
    makers().insert(className, std::move(maker));
}

bool GenericPreferencesPaneController2::isClassRegistered(const QString& className) { return makers().contains(className); }

GenericPreferencesPaneController2* GenericPreferencesPaneController2::create(const QString& className)
{
    const auto it = makers().constFind(className);
    return it == makers().constEnd() ? nullptr : it.value()();
}

QIcon GenericPreferencesPaneController2::paneIcon()
{
    if (!iconLoaded_) {
        iconLoaded_ = true;
        const QString name = dictionary_.value(QStringLiteral("Icon")).toString();
        if (!name.isEmpty())
            icon_ = QIcon::fromTheme(name);
    }
    return icon_;
}

QWidget* GenericPreferencesPaneController2::view()
{
    // The flag decides, not the pointer: a view that came out null is not tried again.
    if (!viewTried_) {
        viewTried_ = true;
        view_ = loadView();
    }
    return view_;
}

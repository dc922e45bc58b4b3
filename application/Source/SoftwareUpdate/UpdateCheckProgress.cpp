/*
 * Builds a small non-modal window with a busy bar and a Cancel button. It can end in two ways:
 * finish() merely hides it, while reject() also tells the owner to cancel.
 */
#include "UpdateCheckProgress.h"

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

QString localized(const char* text) { return QCoreApplication::translate("SoftwareUpdate", text); }

} // namespace

UpdateCheckProgress::UpdateCheckProgress(std::function<void()> onCancel, QWidget* parent)
    : QDialog(parent), onCancel_(std::move(onCancel))
{
    setObjectName(QStringLiteral("UpdateCheckProgress"));
    setWindowTitle(localized("Software Update"));
    auto* layout = new QVBoxLayout(this);
    auto* label = new QLabel(localized("Checking for updates..."), this);
    layout->addWidget(label);
    // No length is known beforehand: a busy bar.
    auto* bar = new QProgressBar(this);
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setAccessibleName(localized("Checking for updates"));
    bar->setMinimumWidth(300);
    layout->addWidget(bar);
    auto* buttons = new QDialogButtonBox(this);
    cancel_ = buttons->addButton(localized("Cancel"), QDialogButtonBox::RejectRole);
    // The button leads to reject(), which QDialog also calls for Escape and for closing the
    // window, so all three cancel alike.
    connect(buttons, &QDialogButtonBox::rejected, this, &UpdateCheckProgress::reject);
    layout->addWidget(buttons);
    setModal(false);
}

void UpdateCheckProgress::present()
{
    show();
    raise();
    activateWindow();
}

// Hiding does not pass through reject(), so a check that ended by itself is not cancelled
// afterwards.
void UpdateCheckProgress::finish() { QDialog::hide(); }

void UpdateCheckProgress::reject()
{
    // The window is closed first, so the callback already finds it hidden.
    QDialog::reject();
    if (onCancel_)
        onCancel_();
}

/*
 * Shows a request as a QMessageBox and turns the clicked button back into an index of the
 * request's list. current() picks the presenter at each call: the one stored by setCurrent(), or
 * the static default while the pointer is null. The pointer is atomic, but the object behind it
 * must outlive its use.
 */
#include "AlertPresenter.h"

#include "Threads.h"
#include "VMRAlert.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QMessageBox>
#include <QPushButton>

#include <atomic>

namespace {

class MessageBoxPresenter : public AlertPresenter {
public:
    AlertResponse runModal(const AlertRequest& request) override
    {
        AlertResponse response;
        performOnMainThread(
            [&] {
                QMessageBox box(VMRAlert::parentForAlerts());
                box.setText(request.messageText);
                box.setInformativeText(request.informativeText);
                box.setTextFormat(Qt::PlainText);
                QList<QAbstractButton*> buttons;
                for (int i = 0; i < request.buttons.size(); ++i) {
                    // Escape picks the sole RejectRole button: with two buttons it answers 1, with
                    // three there are two such buttons and Escape does nothing.
                    auto* b = box.addButton(request.buttons[i], i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole);
                    buttons.append(static_cast<QAbstractButton*>(b));
                    if (i == 0)
                        box.setDefaultButton(b);
                }
                QCheckBox* check = nullptr;
                if (!request.suppressionTitle.isEmpty()) {
                    check = new QCheckBox(request.suppressionTitle);
                    box.setCheckBox(check);
                }
                box.exec();
                // A button outside the list gives -1, raised to 0; this happens when
                // request.buttons is empty and QMessageBox adds its own OK.
                response.button = std::max<int>(0, int(buttons.indexOf(box.clickedButton())));
                response.suppressed = check && check->isChecked();
            },
            true);
        return response;
    }
};

MessageBoxPresenter defaultPresenter;
std::atomic<AlertPresenter*> currentPresenter{nullptr};

} // namespace

AlertPresenter& AlertPresenter::current()
{
    AlertPresenter* p = currentPresenter.load();
    return p ? *p : defaultPresenter;
}

void AlertPresenter::setCurrent(AlertPresenter* presenter)
{
    currentPresenter.store(presenter);
}

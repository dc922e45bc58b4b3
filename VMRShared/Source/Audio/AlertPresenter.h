#pragma once
// Modal alerts of the audio services and the driver installer: a message, an informative text,
// buttons (the first is the default) and an optional suppression check box. The default presenter
// shows a QMessageBox on the main thread; tests put in a presenter of their own that answers as
// scripted. runModal() may be called from any thread; the default presenter blocks the caller
// until the alert is closed.

#include <QString>
#include <QStringList>

struct AlertRequest {
    QString messageText;
    QString informativeText;
    QStringList buttons;      // localised titles, first = default
    QString suppressionTitle; // empty: no check box
};

struct AlertResponse {
    int button = 0;          // index into buttons
    bool suppressed = false; // the check box was ticked
};

class AlertPresenter {
public:
    virtual ~AlertPresenter() = default;
    virtual AlertResponse runModal(const AlertRequest& request) = 0;

    // The presenter in use (the QMessageBox one unless another was set).
    static AlertPresenter& current();
    // Not owned; nullptr goes back to the default.
    static void setCurrent(AlertPresenter* presenter);
};

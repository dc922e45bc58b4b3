#pragma once
// The diagnostics tool's main window: dropped files become attachments.

#include <QWidget>

class AppController;

class DiagnosticWindow : public QWidget {
    Q_OBJECT
public:
    explicit DiagnosticWindow(QWidget* parent = nullptr);
    void setAppController(AppController* controller) { appController_ = controller; }

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    AppController* appController_ = nullptr;
};

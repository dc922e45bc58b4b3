#pragma once
// The save panel that asks for the name of a take: a QFileDialog on the main window normally; a
// scripted presenter in tests and headless runs. Main thread.

#include <QString>
#include <QStringList>

#include <functional>

class QWidget;

class SavePanelPresenter {
public:
    struct Request {
        QString folder;            // where the panel starts
        QString fileName;          // the proposed name
        QString frameAutosaveName; // where the panel keeps its size
        QString allowedFileType;   // "mov"; other types may be chosen too
    };
    // ok false: cancelled; path: the chosen file.
    using Completion = std::function<void(bool ok, const QString& path)>;

    virtual ~SavePanelPresenter() = default;
    // Shows the panel (window-modal on parent when given) and calls done once, later or at once.
    virtual void beginSheet(QWidget* parent, const Request& request, Completion done) = 0;

    // The process's presenter (the QFileDialog one unless another was set); not owned.
    static SavePanelPresenter& current();
    static void setCurrent(SavePanelPresenter* presenter);
};

// Answers from a list: each entry a path to choose, or an empty string to cancel; an empty list
// cancels. Records the requests.
class ScriptedSavePanelPresenter : public SavePanelPresenter {
public:
    explicit ScriptedSavePanelPresenter(QStringList answers = {}) : answers_(std::move(answers)) {}
    void beginSheet(QWidget* parent, const Request& request, Completion done) override;
    QList<Request> requests;

private:
    QStringList answers_;
};

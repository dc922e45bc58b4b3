#pragma once
// The target of the recordings bar's layer buttons: each action the buttons name runs the
// function its owner set for it. Main thread.

#include "ButtonLayer.h"

#include <QHash>
#include <QObject>

#include <functional>

class LayerActions : public QObject {
    Q_OBJECT
public:
    void setAction(const QByteArray& selector, std::function<void()> fn) { actions_.insert(selector, std::move(fn)); }

    Q_INVOKABLE void deleteRecording(ButtonLayer*) { run("deleteRecording"); }
    Q_INVOKABLE void showOnWeb(ButtonLayer*) { run("showOnWeb"); }
    Q_INVOKABLE void showUploadMenu(ButtonLayer*) { run("showUploadMenu"); }
    Q_INVOKABLE void moveLeftOne(ButtonLayer*) { run("moveLeftOne"); }
    Q_INVOKABLE void moveRightOne(ButtonLayer*) { run("moveRightOne"); }

private:
    void run(const QByteArray& selector)
    {
        if (const auto fn = actions_.value(selector))
            fn();
    }
    QHash<QByteArray, std::function<void()>> actions_;
};

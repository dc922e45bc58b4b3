/*
 * Finds out whether a publishing account is stored by reading it on a worker thread while a nested
 * event loop keeps the interface alive. Each caller leaves a waiter with one shared lookup; the
 * worker posts its result to the main thread, where the waiters store it and end their callers'
 * loops. The list of waiters has no lock, because it is filled and emptied on the main thread
 * alone. The sheet is made at once but opened by a timer, so a quick answer ends the wait before
 * it is seen.
 */
#include "VMRAccountLookup.h"

#include "CustomerMetadata.h"
#include "Log.h"
#include "Threads.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QEventLoop>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QTimer>
#include <QVBoxLayout>

#include <functional>
#include <memory>
#include <optional>

namespace {

// Shorter answers show no sheet at all, so the usual case does not flash one.
constexpr int kSheetDelayMs = 400;
// How long the keyring may be silent before the sheet says that it does not answer; a keyring
// that asks the user to unlock it takes a few seconds, a hung one answers never.
constexpr int kSilentKeyringMs = 15000;

struct Result {
    bool stored = false;
    QString error;
};

Result readAccount()
{
    Result r;
    try {
        const QVariantMap data = CustomerMetadata().getUserData();
        r.stored = data.contains(kMediaCustomerEmail) && data.contains(kMediaCustomerPass);
    } catch (const std::exception& e) {
        // An exception must not leave the worker thread, so it becomes text; stored stays false,
        // which lookUp later turns into NotStored.
        r.error = QString::fromUtf8(e.what());
        VMR_LOG_ERROR(Uploader, "Reading the hosting account failed: %@", r.error);
    }
    return r;
}

// The one lookup in flight and those waiting for it; its thread is joined by the next lookup or
// at exit.
class SharedLookup {
public:
    using Waiter = std::function<void(const Result&)>;
    static SharedLookup& instance()
    {
        static SharedLookup lookup;
        return lookup;
    }
    void ask(Waiter waiter)
    {
        waiters_.append(std::move(waiter));
        // The list doubles as the busy mark: the first waiter makes its size 1 and starts the
        // thread, a second makes it 2 and just shares the coming answer.
        if (waiters_.size() > 1)
            return;
        thread_ = NamedThread(QStringLiteral("hosting-account-lookup"), [this] {
            const Result r = readAccount();
            performOnMainThread([this, r] { answer(r); }, false);
        });
    }

private:
    void answer(const Result& r)
    {
        // Emptied before the waiters run, so that one which asks again starts a new lookup instead
        // of changing the list being walked.
        const QList<Waiter> waiting = std::exchange(waiters_, {});
        for (const Waiter& w : waiting)
            w(r);
    }
    QList<Waiter> waiters_;
    NamedThread thread_;
};

class WaitingSheet : public QDialog {
public:
    explicit WaitingSheet(QWidget* parent) : QDialog(parent)
    {
        setWindowTitle(kAccountLookupTitle);
        // Window modality needs a parent to block; without one the sheet blocks the whole
        // application.
        setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
        message_ = new QLabel(tr("Looking up your publishing account in the desktop's keyring..."), this);
        message_->setWordWrap(true);
        message_->setMinimumWidth(360);
        busy_ = new QProgressBar(this);
        // An empty range makes the bar show plain activity, since the progress is not known.
        busy_->setRange(0, 0);
        busy_->setTextVisible(false);
        buttons_ = new QDialogButtonBox(QDialogButtonBox::Cancel, this);
        connect(buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);
        auto* layout = new QVBoxLayout(this);
        layout->addWidget(message_);
        layout->addWidget(busy_);
        layout->addWidget(buttons_);
    }
    void keyringSilent()
    {
        message_->setText(tr("The desktop's keyring (Secret Service) does not answer: it may be waiting to be "
                             "unlocked, or it hangs. Publishing goes on once it answers; Cancel stops it."));
        adjustSize();
    }
    void failed(const QString& error)
    {
        message_->setText(tr("Your publishing account cannot be read (%1). Please enter it again.").arg(error));
        busy_->hide();
        buttons_->setStandardButtons(QDialogButtonBox::Ok);
        connect(buttons_, &QDialogButtonBox::accepted, this, &QDialog::accept);
        adjustSize();
    }

private:
    QLabel* message_ = nullptr;
    QProgressBar* busy_ = nullptr;
    QDialogButtonBox* buttons_ = nullptr;
};

} // namespace

VMRAccountLookup::Answer VMRAccountLookup::lookUp(QWidget* parent)
{
    struct Wait {
        QEventLoop loop;
        std::optional<Result> result;
        bool cancelled = false;
    };
    auto wait = std::make_shared<Wait>();
    // The waiter holds the wait weakly: after a cancel lookUp returns and the wait is gone, so an
    // answer that comes late finds nothing to write to.
    std::weak_ptr<Wait> weak = wait;
    SharedLookup::instance().ask([weak](const Result& r) {
        if (auto w = weak.lock()) {
            w->result = r;
            w->loop.quit();
        }
    });

    // The parent may delete the sheet while events run; the guarded pointer then becomes null and
    // the error sheet is skipped.
    QPointer<WaitingSheet> sheet = new WaitingSheet(parent);
    QObject::connect(sheet, &QDialog::rejected, &wait->loop, [wait = wait.get()] {
        // Closing the sheet counts as a cancel only while there is no result; closing it after a
        // shown error does not.
        if (!wait->result) {
            wait->cancelled = true;
            wait->loop.quit();
        }
    });
    // The sheet is the timer's context, so a successful answer after 100 ms deletes it and it
    // never opens.
    QTimer::singleShot(kSheetDelayMs, sheet, [sheet] { sheet->open(); });
    QTimer::singleShot(kSilentKeyringMs, sheet, [sheet] { sheet->keyringSilent(); });
    // The answer is delivered by the main thread's events, so it cannot come before this loop
    // runs.
    wait->loop.exec();

    const std::unique_ptr<WaitingSheet> done(sheet.data());
    // Checked first, because a cancelled wait has no result to read below.
    if (wait->cancelled) {
        VMR_LOG_INFO(Uploader, "The user stopped waiting for the hosting account's keyring");
        return Answer::Cancelled;
    }
    if (!wait->result->error.isEmpty() && done) {
        done->failed(wait->result->error);
        done->exec();
    }
    return wait->result->stored ? Answer::Stored : Answer::NotStored;
}

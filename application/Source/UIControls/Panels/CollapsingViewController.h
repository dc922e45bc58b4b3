#pragma once
// One collapsible settings panel: a dark heading bar with the title and a disclosure button
// over an enclosure that holds the wrapped settings view. Closing hides the contents (opacity
// 0) and the stack below moves up. Panel geometry is y-down in the stack's document view, the
// first panel at the top. Main thread.

#include "CollapsibleVerticalPanelController.h"
#include "VMRNSViewController.h"

#include <memory>

class GradientView;
class QLabel;
class QToolButton;

class CollapsingViewController : public VMRNSViewController {
    Q_OBJECT
public:
    static constexpr int kTitleHeight = 20;

    CollapsingViewController(CollapsibleVerticalPanelController* owner, VMRNSViewController* original);
    ~CollapsingViewController() override;

    // The panel wrapping the view controller, or null (logged) when it cannot be built.
    static CollapsingViewController* collapsingView(VMRNSViewController* original, const QString& title,
                                                    CollapsibleVerticalPanelController* owner);

    QString viewTitle() const { return viewTitle_; }
    void setViewTitle(const QString& title);
    CollapsibleVerticalPanelController* owner() const { return owner_; }
    void setOwner(CollapsibleVerticalPanelController* owner) { owner_ = owner; }
    VMRNSViewController* original() const { return original_; }
    void setOriginal(VMRNSViewController* original) { original_ = original; }

    void appTerminating() override;
    void unbindProperties() override;
    // Places the panel at that top with that width (animated or not); answers its height.
    int repositionWithTopAt(unsigned top, bool animate, int width);
    void toggleOpenClosed();
    int currentHeight() const;
    QWidget* enclosedView() const;
    bool isClosed() const;
    // The wrapped view's opacity: 0 while closed (it is hidden then), else 1.
    double enclosedOpacity() const;

    GradientView* gradient() const { return gradient_; }
    QLabel* titleField() const { return titleField_; }
    QWidget* enclosure() const { return enclosure_; }
    QToolButton* disclosure() const { return disclosure_; }

protected:
    QWidget* loadView() override;

private:
    GradientView* gradient_ = nullptr;
    QLabel* titleField_ = nullptr;
    QWidget* enclosure_ = nullptr;
    QToolButton* disclosure_ = nullptr;
    double opacity_ = 1.0;
    QString viewTitle_ = QStringLiteral("Default view title");
    QPointer<CollapsibleVerticalPanelController> owner_;
    QPointer<VMRNSViewController> original_;
    QMetaObject::Connection binding_;
};

/*
 * Gives a widget tree the look of a heads-up window by attaching colour filters to its views.
 * hudSubviews picks the filters by the kind of widget, stores them as a property of the view,
 * hands them to its graphics effect and then goes on to the children. Parents come before
 * children, so alreadyHasFilter can find an inversion set higher up. The log indentation is a
 * counter shared by the whole walk, so the walk belongs on one thread.
 */
#include "VMRAutoFilters.h"

#include "GradientView.h"
#include "Log.h"
#include "NSTransparentWindow.h"

#include <QAbstractButton>
#include <QAbstractSlider>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QProgressBar>
#include <QTabWidget>

namespace NSWindowVMRAutoFilters {
bool isHUDWindow(const QWidget* window) { return (styleMaskOf(window) & NSHUDWindowMask) != 0; }
} // namespace NSWindowVMRAutoFilters

namespace NSViewVMRAutoFilters {

namespace {

const char* const kFiltersProperty = "vmrFilters";
int depth = 0; // of the tree being visited; indents the log lines

// A box as the heads-up rules see it: separator (2), custom (4) or primary (0).
enum class BoxType { NotABox, Primary, Separator, Custom };

// QLabel derives from QFrame and must not count as a box. The exact class comparison also keeps
// out other QFrame subclasses, such as scroll areas.
BoxType boxTypeOf(const QWidget* view)
{
    if (qobject_cast<const QGroupBox*>(view))
        return BoxType::Primary;
    const auto* frame = qobject_cast<const QFrame*>(view);
    if (!frame || qobject_cast<const QLabel*>(view) || view->metaObject() != &QFrame::staticMetaObject)
        return BoxType::NotABox;
    const auto shape = frame->frameShape();
    if (shape == QFrame::HLine || shape == QFrame::VLine)
        return BoxType::Separator;
    return BoxType::Custom;
}

// The answer goes into the log line of hudSubviews and does not affect which filters are chosen.
bool isApplicable(const QWidget* view)
{
    return boxTypeOf(view) == BoxType::NotABox &&
           (qobject_cast<const QAbstractButton*>(view) || qobject_cast<const QAbstractSlider*>(view) ||
            qobject_cast<const QLabel*>(view) || qobject_cast<const QProgressBar*>(view));
}

} // namespace

CIFilter monochromeFilter()
{
    CIFilter f = CIFilter::filterWithName(QStringLiteral("CIColorMonochrome"));
    f.setValue(QStringLiteral("inputColor"), QColor::fromRgbF(1, 1, 1, 0.3f));
    return f;
}

// A power above 1 darkens the middle tones: at 1.8, a value of 0.5 becomes about 0.29.
CIFilter gammaFilter(float power)
{
    CIFilter f = CIFilter::filterWithName(QStringLiteral("CIGammaAdjust"));
    f.setValue(QStringLiteral("inputPower"), double(power));
    return f;
}

CIFilter inversionFilter() { return CIFilter::filterWithName(QStringLiteral("CIColorInvert")); }

QList<CIFilter> filtersOf(const QWidget* view)
{
    return view ? view->property(kFiltersProperty).value<QList<CIFilter>>() : QList<CIFilter>{};
}

// Looks at the view itself and its parents, up to and including its window. An effect on a parent
// also covers its children, so a second inversion would cancel the first: 0.2 becomes 0.8 and then
// 0.2 again.
bool alreadyHasFilter(const QWidget* view, const QString& name)
{
    for (const QWidget* v = view; v; v = v->parentWidget()) {
        for (const CIFilter& f : filtersOf(v))
            if (f.name == name)
                return true;
        if (v->isWindow())
            break;
    }
    return false;
}

void hudSubviews(QWidget* view)
{
    if (!view)
        return;
    const QString indent = QString(depth, QLatin1Char(' '));
    QList<CIFilter> filters;
    const bool hasInversion = alreadyHasFilter(view, QStringLiteral("CIColorInvert"));
    VMR_LOG_INFO(Application, "%@ - %@, Applicable: %ld", indent, QString::fromLatin1(view->metaObject()->className()),
                 long(isApplicable(view)));
    VMR_LOG_INFO(Application, "   %@ has inversion: %ld", indent, long(hasInversion));

    const BoxType box = boxTypeOf(view);
    if (box != BoxType::NotABox) {
        if (box == BoxType::Separator)
            filters.append(inversionFilter());
        else {
            view->setProperty("borderWidth", 1.0);
            view->setProperty("cornerRadius", 4.0);
        }
        view->setFocusPolicy(Qt::NoFocus);
        // A plain frame gets its outline from a style sheet and no filters.
        if (box == BoxType::Custom) {
            view->setStyleSheet(QStringLiteral("QFrame { border: 1px solid rgba(255, 255, 255, 128); border-radius: 4px; }"));
        } else {
            filters.append(inversionFilter());
            filters.append(monochromeFilter());
            filters.append(gammaFilter(1.8f));
        }
    } else if (qobject_cast<QAbstractButton*>(view) && !hasInversion) {
        filters.append(monochromeFilter());
        filters.append(gammaFilter(1.8f));
    }
    if (auto* gradient = qobject_cast<GradientView*>(view))
        gradient->coloriseForHUDHeading();
    // On a second run the tab widget finds its own stored inversion and is left with the effect it
    // has.
    if (qobject_cast<QTabWidget*>(view) && !hasInversion) {
        filters.append(inversionFilter());
        filters.append(monochromeFilter());
        filters.append(gammaFilter(1.4f));
    }
    if (!filters.isEmpty()) {
        VMR_LOG_INFO(Application, "     %@   %@", indent, ::filterNames(filters));
        // This must be stored before the children are visited, because alreadyHasFilter reads it
        // from them.
        view->setProperty(kFiltersProperty, QVariant::fromValue(filters));
        // An existing FilterEffect is reused; an effect of another kind is replaced, and Qt
        // deletes it when the new one is set.
        auto* effect = qobject_cast<FilterEffect*>(view->graphicsEffect());
        if (!effect) {
            effect = new FilterEffect(view);
            view->setGraphicsEffect(effect);
        }
        effect->setFilters(filters);
    }
    const auto children = view->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    if (!children.isEmpty()) {
        // Raised and lowered around the loop, so siblings log at the same indent. Child windows
        // are skipped, as they are separate windows with a look of their own.
        ++depth;
        for (QWidget* child : children)
            if (!child->isWindow())
                hudSubviews(child);
        --depth;
    }
}

void hudSubviewsInArray(const QList<QWidget*>& views)
{
    for (QWidget* v : views)
        hudSubviews(v);
}

} // namespace NSViewVMRAutoFilters

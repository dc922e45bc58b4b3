/*
 * Keeps a tree of layers, places them by constraints and paints them with QPainter. A change
 * climbs the superlayer chain to the root and reaches the hosting view from there, if there is
 * one. Drawing runs the other way: render() maps the painter into the layer's coordinates and
 * renderContent() paints the layer and recurses, by way of an off-screen image when there is a
 * shadow. Point conversion and hit testing use the same transform as drawing, so they agree on
 * where a layer lies. Layout is a separate pass that render() does not start, so it has to run
 * first.
 */
#include "Layer.h"

#include "ImageEffects.h"
#include "LayerHostView.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

struct TransactionState {
    bool disableActions = false;
    double duration = 0.25;
};

// A stack with the innermost transaction last. The accessors touch only that entry, and begin()
// pushes fresh defaults instead of copying the outer settings.
thread_local std::vector<TransactionState> transactions;

double attributeValue(const QRectF& r, LayerConstraint::Attribute a)
{
    switch (a) {
    case LayerConstraint::MinX: return r.left();
    case LayerConstraint::MidX: return r.center().x();
    case LayerConstraint::MaxX: return r.right();
    case LayerConstraint::Width: return r.width();
    case LayerConstraint::MinY: return r.top(); // y-up: the top of a QRectF is its smaller y
    case LayerConstraint::MidY: return r.center().y();
    case LayerConstraint::MaxY: return r.bottom();
    case LayerConstraint::Height: return r.height();
    }
    return 0;
}

// One axis from whichever of min, mid, max and size the constraints gave; what they leave open
// keeps the current value.
void solveAxis(const bool* have, const double* v, double& min, double& size)
{
    // Entries 0 to 3 are min, mid, max and size. A given size wins over one derived from two
    // positions; otherwise min 10 and max 50 give 40, as do mid 30 and max 50.
    if (have[3])
        size = v[3];
    else if (have[0] && have[2])
        size = v[2] - v[0];
    else if (have[0] && have[1])
        size = 2 * (v[1] - v[0]);
    else if (have[1] && have[2])
        size = 2 * (v[2] - v[1]);
    // Uses the size settled above, so this step must come second. Mid 30 with size 40 puts min at
    // 10. With max alone the size stays as it was and the layer moves.
    if (have[0])
        min = v[0];
    else if (have[1])
        min = v[1] - size / 2;
    else if (have[2])
        min = v[2] - size;
}

QPainterPath roundedShape(const QRectF& r, double radius)
{
    QPainterPath path;
    if (radius > 0)
        path.addRoundedRect(r, radius, radius);
    else
        path.addRect(r);
    return path;
}

} // namespace

// --- LayerTransaction

void LayerTransaction::begin() { transactions.push_back({}); }
void LayerTransaction::commit()
{
    if (!transactions.empty())
        transactions.pop_back();
}
void LayerTransaction::flush() {}
int LayerTransaction::depth() { return int(transactions.size()); }
void LayerTransaction::setDisableActions(bool disable)
{
    if (!transactions.empty())
        transactions.back().disableActions = disable;
}
bool LayerTransaction::disableActions() { return !transactions.empty() && transactions.back().disableActions; }
void LayerTransaction::setAnimationDuration(double seconds)
{
    if (!transactions.empty())
        transactions.back().duration = seconds;
}
// The value outside a transaction repeats the default of TransactionState, so both need changing
// together.
double LayerTransaction::animationDuration() { return transactions.empty() ? 0.25 : transactions.back().duration; }

// --- Layer

Layer::Layer() = default;

Layer::~Layer()
{
    // Sublayers may have other owners and outlive this layer, so their plain back pointers are
    // cleared here.
    for (const auto& s : sublayers_)
        s->superlayer_ = nullptr;
}

// The setters ask for a redraw only when the value changes: the hosting view lays the tree out
// on every paint, and a layout that sets the frames it already has must not paint again.
void Layer::setBounds(const QRectF& bounds)
{
    if (bounds == bounds_)
        return;
    bounds_ = bounds;
    update();
}

void Layer::setPosition(const QPointF& position)
{
    if (position == position_)
        return;
    position_ = position;
    update();
}

void Layer::setAnchorPoint(const QPointF& anchor)
{
    if (anchor == anchorPoint_)
        return;
    // The position stays put, so a new anchor shifts the layer: at 100 wide without a transform,
    // going from 0.5 to 0 moves it 50 to the right.
    anchorPoint_ = anchor;
    update();
}

void Layer::setTransform(const QMatrix4x4& transform)
{
    if (transform == transform_)
        return;
    transform_ = transform;
    update();
}

QTransform Layer::toSuperlayerTransform() const
{
    const QPointF anchor(bounds_.x() + anchorPoint_.x() * bounds_.width(),
                         bounds_.y() + anchorPoint_.y() * bounds_.height());
    // QTransform products apply the left factor first: the anchor goes to the origin, the
    // transform acts around it, and the result moves to the position. The plane distance of 0
    // drops z without perspective.
    return QTransform::fromTranslate(-anchor.x(), -anchor.y()) * transform_.toTransform(0.0f) *
           QTransform::fromTranslate(position_.x(), position_.y());
}

QRectF Layer::frame() const { return toSuperlayerTransform().mapRect(bounds_); }

void Layer::setFrame(const QRectF& frame)
{
    // Finds where the anchor falls inside the new frame: (10, 20) sized 100 by 40 with the anchor
    // at 0.5, 0.5 gives position (60, 40). The origin of the bounds is left alone, so the layer's
    // inner coordinates do not shift.
    const QPointF position(frame.x() + anchorPoint_.x() * frame.width(), frame.y() + anchorPoint_.y() * frame.height());
    if (frame.size() == bounds_.size() && position == position_)
        return;
    bounds_.setSize(frame.size());
    position_ = position;
    update();
}

QList<std::shared_ptr<Layer>> Layer::sublayers() const { return safeSublayers(); }

QList<std::shared_ptr<Layer>> Layer::safeSublayers() const
{
    std::lock_guard lock(monitor_);
    return sublayers_;
}

void Layer::addSublayer(const std::shared_ptr<Layer>& layer) { insertSublayer(layer, -1); }

void Layer::insertSublayer(const std::shared_ptr<Layer>& layer, int index)
{
    if (!layer || layer.get() == this)
        return;
    auto keep = layer; // removing it from its old place may drop the last other owner
    // Detaching comes before the index is checked, so within one parent the index counts the list
    // without this layer: moving A to 2 in A, B, C gives B, C, A. A negative or too large index
    // appends.
    keep->removeFromSuperlayer();
    {
        std::lock_guard lock(monitor_);
        if (index < 0 || index > sublayers_.size())
            index = int(sublayers_.size());
        sublayers_.insert(index, keep);
    }
    keep->superlayer_ = this;
    update();
}

void Layer::removeFromSuperlayer()
{
    Layer* parent = superlayer_;
    if (!parent)
        return;
    // The parent's list may hold the last reference; this one keeps the object alive until the
    // method is done with its members.
    auto self = shared_from_this();
    {
        std::lock_guard lock(parent->monitor_);
        parent->sublayers_.removeAll(self);
    }
    superlayer_ = nullptr;
    // The parent is asked because this layer's own chain no longer leads to the host.
    parent->update();
}

Layer* Layer::rootLayer()
{
    Layer* l = this;
    while (l->superlayer_)
        l = l->superlayer_;
    return l;
}

QPointF Layer::convertPointToSuperlayer(const QPointF& p) const { return toSuperlayerTransform().map(p); }

QPointF Layer::convertPointFromSuperlayer(const QPointF& p) const
{
    // Qt returns the identity for a transform that cannot be inverted, such as a scale of 0, so
    // the point then comes back unchanged.
    return toSuperlayerTransform().inverted().map(p);
}

QPointF Layer::convertPointFromLayer(const QPointF& p, const Layer* layer) const
{
    if (layer == this)
        return p;
    // Climbs from the source through its root into the root's superlayer space, then goes down
    // again. The chain is gathered from this layer upwards and walked backwards, because the
    // inverse transforms must be applied from the root inwards.
    QPointF q = p;
    for (const Layer* l = layer; l; l = l->superlayer_)
        q = l->convertPointToSuperlayer(q);
    std::vector<const Layer*> chain;
    for (const Layer* l = this; l; l = l->superlayer_)
        chain.push_back(l);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
        q = (*it)->convertPointFromSuperlayer(q);
    return q;
}

QPointF Layer::convertPointToLayer(const QPointF& p, const Layer* layer) const
{
    QPointF q = p;
    for (const Layer* l = this; l; l = l->superlayer_)
        q = l->convertPointToSuperlayer(q);
    if (!layer)
        return q;
    std::vector<const Layer*> chain;
    for (const Layer* l = layer; l; l = l->superlayer_)
        chain.push_back(l);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
        q = (*it)->convertPointFromSuperlayer(q);
    return q;
}

bool Layer::containsPoint(const QPointF& p) const { return NSPointInRect(p, bounds_); }

Layer* Layer::hitTest(const QPointF& pointInSuperlayer)
{
    if (hidden_)
        return nullptr;
    const QPointF p = convertPointFromSuperlayer(pointInSuperlayer);
    if (masksToBounds_ && !containsPoint(p))
        return nullptr;
    // Later sublayers are painted on top, so they are asked first. Without masking, a sublayer
    // that reaches outside these bounds can still be hit.
    const auto subs = safeSublayers();
    for (auto it = subs.rbegin(); it != subs.rend(); ++it)
        if (Layer* hit = (*it)->hitTest(p))
            return hit;
    return containsPoint(p) ? this : nullptr;
}

void Layer::setConstraints(const QList<LayerConstraint>& constraints) { constraints_ = constraints; }

void Layer::addConstraint(const LayerConstraint& constraint) { constraints_.append(constraint); }

void Layer::layoutSublayers()
{
    const auto subs = safeSublayers();
    for (const auto& sub : subs) {
        if (sub->constraints_.isEmpty())
            continue;
        // One slot for each Attribute value, the x axis in 0 to 3 and the y axis in 4 to 7, which
        // is why the enum's numbers matter. A second constraint on the same attribute replaces the
        // first.
        bool have[8] = {};
        double v[8] = {};
        for (const auto& c : sub->constraints_) {
            QRectF source;
            if (c.sourceName == QLatin1String("superlayer")) {
                source = bounds_;
            } else {
                auto sibling = std::find_if(subs.begin(), subs.end(),
                                            [&](const auto& s) { return s != sub && s->name_ == c.sourceName; });
                if (sibling == subs.end())
                    continue;
                // Sublayers are placed in list order, so a sibling further down the list still has
                // the frame it had before this pass.
                source = (*sibling)->frame();
            }
            // With a superlayer 200 wide from 0, MaxX tied to its MaxX with offset -10 gives 190;
            // a sublayer 50 wide then starts at 140.
            v[c.attribute] = attributeValue(source, c.sourceAttribute) * c.scale + c.offset;
            have[c.attribute] = true;
        }
        const QRectF f = sub->frame();
        double x = f.x(), w = f.width(), y = f.y(), h = f.height();
        solveAxis(have, v, x, w);
        solveAxis(have + 4, v + 4, y, h);
        sub->setFrame(QRectF(x, y, w, h));
    }
    // A second loop, so that each sublayer lays out its own children from its final size.
    for (const auto& sub : subs)
        sub->layoutSublayers();
}

void Layer::drawInContext(QPainter&) {}

void Layer::update()
{
    Layer* root = rootLayer();
    if (root->host_)
        root->host_->layerChanged();
}

void Layer::render(QPainter& painter)
{
    if (hidden_ || opacity_ <= 0)
        return;
    painter.save();
    painter.setTransform(toSuperlayerTransform(), true);
    // Opacities multiply down the tree: 0.5 inside 0.5 draws at 0.25.
    painter.setOpacity(painter.opacity() * opacity_);
    if (shadowOpacity_ > 0 && shadowColor_.alpha() > 0)
        renderWithShadow(painter);
    else
        renderContent(painter);
    painter.restore();
}

void Layer::renderContent(QPainter& painter)
{
    const QPainterPath shape = roundedShape(bounds_, cornerRadius_);
    if (backgroundColor_.isValid() && backgroundColor_.alpha() > 0)
        painter.fillPath(shape, backgroundColor_);
    if (!contents_.isNull()) {
        painter.save();
        if (cornerRadius_ > 0 && masksToBounds_)
            painter.setClipPath(shape, Qt::IntersectClip);
        drawImageUpright(painter, bounds_, contents_);
        painter.restore();
    }
    // Saved and restored so that pens, clips or transforms set by an override do not leak into the
    // sublayers and the border.
    painter.save();
    drawInContext(painter);
    painter.restore();
    const auto subs = safeSublayers();
    if (!subs.isEmpty()) {
        painter.save();
        if (masksToBounds_)
            painter.setClipPath(shape, Qt::IntersectClip);
        for (const auto& s : subs)
            s->render(painter);
        painter.restore();
    }
    if (borderWidth_ > 0 && borderColor_.alpha() > 0) {
        // A stroke is centred on its path, so the path moves in by half the width to keep the
        // border within the bounds: width 2 and radius 8 give an inset of 1 and a radius of 7.
        const double half = borderWidth_ / 2;
        painter.save();
        painter.setPen(QPen(borderColor_, borderWidth_));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(roundedShape(bounds_.adjusted(half, half, -half, -half), std::max(0.0, cornerRadius_ - half)));
        painter.restore();
    }
}

QRectF Layer::subtreeBounds() const
{
    QRectF r = bounds_;
    if (!masksToBounds_)
        for (const auto& s : safeSublayers())
            if (!s->hidden_)
                r |= s->frame();
    return r;
}

void Layer::renderWithShadow(QPainter& painter)
{
    // The shadow belongs to everything the layer draws, so the subtree is drawn once into an
    // image whose alpha gives the shadow's shape.
    const double pad = std::ceil(shadowRadius_ * 2) + 1;
    // The margin leaves room for the blur: radius 3 pads by 7 on each side. The shadow offset
    // needs none, as it moves the finished image.
    const QRectF area = subtreeBounds().adjusted(-pad, -pad, pad, pad);
    const qreal dpr = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    QImage image(std::max(1, int(std::ceil(area.width() * dpr))), std::max(1, int(std::ceil(area.height() * dpr))),
                 QImage::Format_ARGB32_Premultiplied);
    // Set before painting, so that the painter below works in layer units while the image holds
    // device pixels.
    image.setDevicePixelRatio(dpr);
    image.fill(Qt::transparent);
    {
        QPainter p(&image);
        p.setRenderHints(painter.renderHints());
        // Maps y-up layer coordinates to the image's y-down rows. The last call acts first: the
        // area's origin goes to 0, then y is flipped, then moved back into the image.
        p.translate(0, area.height());
        p.scale(1, -1);
        p.translate(-area.x(), -area.y());
        // Calls renderContent(), not render(), which would come back here and would also apply the
        // transform and opacity that the outer painter already has.
        renderContent(p);
    }
    QColor colour = shadowColor_;
    colour.setAlphaF(colour.alphaF() * std::clamp(shadowOpacity_, 0.0f, 1.0f));
    QImage shadow = ImageEffects::shadowOf(image, colour, shadowRadius_ * dpr);
    shadow.setDevicePixelRatio(dpr);
    drawImageUpright(painter, area.translated(shadowOffset_.width(), shadowOffset_.height()), shadow);
    drawImageUpright(painter, area, image);
}

bool NSPointInRect(const QPointF& p, const QRectF& r)
{
    return p.x() >= r.left() && p.x() < r.left() + r.width() && p.y() >= r.top() && p.y() < r.top() + r.height();
}

void drawImageUpright(QPainter& painter, const QRectF& target, const QImage& image)
{
    painter.save();
    // Goes to the edge with the largest y and flips again, which cancels the painter's own flip
    // and puts the first image row on top.
    painter.translate(target.x(), target.y() + target.height());
    painter.scale(1, -1);
    painter.drawImage(QRectF(0, 0, target.width(), target.height()), image);
    painter.restore();
}

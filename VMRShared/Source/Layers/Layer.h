#pragma once
// A small layer tree drawn with QPainter, for views that the product builds from layers: frames
// from bounds, position and anchor point, 3-D transforms (drawn by their 2-D part), background,
// border, corner radius, blurred shadows, image contents, sublayers placed by constraints, hit
// testing, and key-value storage. Coordinates are y-up, as in the rest of the interface kit.
//
// A layer owns its sublayers (shared pointers, so that a snapshot taken for a walk keeps them
// alive); the superlayer pointer is non-owning and cleared on removal. The root of a tree may be
// hosted by a LayerHostView, which draws it and hands it mouse events. Main thread, except
// safeSublayers(), which may be called from any thread.

#include <QColor>
#include <QHash>
#include <QImage>
#include <QList>
#include <QMatrix4x4>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <QTransform>
#include <QVariant>

#include <memory>
#include <mutex>

class LayerHostView;
class QPainter;

// One constraint of a layer's frame: attribute = source's sourceAttribute * scale + offset. The
// source is the superlayer (name "superlayer") or a sibling with that name.
struct LayerConstraint {
    enum Attribute { MinX = 0, MidX = 1, MaxX = 2, Width = 3, MinY = 4, MidY = 5, MaxY = 6, Height = 7 };
    Attribute attribute = MinX;
    QString sourceName;
    Attribute sourceAttribute = MinX;
    double scale = 1.0;
    double offset = 0.0;

    static LayerConstraint make(Attribute attribute, const QString& source, Attribute sourceAttribute,
                                double scale = 1.0, double offset = 0.0)
    {
        return {attribute, source, sourceAttribute, scale, offset};
    }
    bool operator==(const LayerConstraint&) const = default;
};

// Implicit-animation transactions. Layers change at once (nothing here animates), but callers
// pair begin and commit as they would around animated changes, and may read the settings.
// Per thread.
class LayerTransaction {
public:
    static void begin();
    static void commit(); // an unpaired commit is ignored
    static void flush();
    static int depth();
    static void setDisableActions(bool disable);
    static bool disableActions();
    static void setAnimationDuration(double seconds);
    static double animationDuration();
};

class Layer : public std::enable_shared_from_this<Layer> {
public:
    Layer();
    virtual ~Layer();
    Layer(const Layer&) = delete;
    Layer& operator=(const Layer&) = delete;

    static std::shared_ptr<Layer> layer() { return std::make_shared<Layer>(); }

    QString name() const { return name_; }
    void setName(const QString& name) { name_ = name; }

    // --- Geometry (in the superlayer's coordinates, except bounds)
    QRectF bounds() const { return bounds_; }
    void setBounds(const QRectF& bounds);
    QPointF position() const { return position_; }
    void setPosition(const QPointF& position);
    QPointF anchorPoint() const { return anchorPoint_; }
    void setAnchorPoint(const QPointF& anchor);
    QMatrix4x4 transform() const { return transform_; }
    void setTransform(const QMatrix4x4& transform);
    // The bounding box of the bounds in the superlayer. Setting it sets position and bounds size.
    QRectF frame() const;
    void setFrame(const QRectF& frame);

    // --- Look
    QColor backgroundColor() const { return backgroundColor_; } // invalid: none
    void setBackgroundColor(const QColor& c) { setAndUpdate(backgroundColor_, c); }
    QColor borderColor() const { return borderColor_; }
    void setBorderColor(const QColor& c) { setAndUpdate(borderColor_, c); }
    double borderWidth() const { return borderWidth_; }
    void setBorderWidth(double w) { setAndUpdate(borderWidth_, w); }
    double cornerRadius() const { return cornerRadius_; }
    void setCornerRadius(double r) { setAndUpdate(cornerRadius_, r); }
    float opacity() const { return opacity_; }
    void setOpacity(float o) { setAndUpdate(opacity_, o); }
    bool isHidden() const { return hidden_; }
    void setHidden(bool h) { setAndUpdate(hidden_, h); }
    bool masksToBounds() const { return masksToBounds_; }
    void setMasksToBounds(bool m) { setAndUpdate(masksToBounds_, m); }
    QImage contents() const { return contents_; } // drawn stretched over the bounds
    void setContents(const QImage& image)
    {
        if (image.cacheKey() == contents_.cacheKey()) // the same picture (a copy shares the key)
            return;
        contents_ = image;
        update();
    }

    // The shadow of the layer's drawn pixels (its sublayers included): colour at opacity, blurred
    // by radius, moved by offset. Defaults: black, 0 (none), radius 3, offset (0, -3).
    QColor shadowColor() const { return shadowColor_; }
    void setShadowColor(const QColor& c) { setAndUpdate(shadowColor_, c); }
    float shadowOpacity() const { return shadowOpacity_; }
    void setShadowOpacity(float o) { setAndUpdate(shadowOpacity_, o); }
    double shadowRadius() const { return shadowRadius_; }
    void setShadowRadius(double r) { setAndUpdate(shadowRadius_, r); }
    QSizeF shadowOffset() const { return shadowOffset_; }
    void setShadowOffset(const QSizeF& o) { setAndUpdate(shadowOffset_, o); }

    // --- Tree
    Layer* superlayer() const { return superlayer_; }
    QList<std::shared_ptr<Layer>> sublayers() const; // the live list (a copy of its pointers)
    // A copy taken under the layer's own lock; walks use it so that changes during the walk
    // neither show nor disturb it. Any thread.
    QList<std::shared_ptr<Layer>> safeSublayers() const;
    void addSublayer(const std::shared_ptr<Layer>& layer);
    void insertSublayer(const std::shared_ptr<Layer>& layer, int index);
    void removeFromSuperlayer();
    // The end of the superlayer chain; the layer itself without a superlayer.
    Layer* rootLayer();
    // The view drawing this tree, when this is a hosted root; else null.
    LayerHostView* hostView() const { return host_; }

    // --- Coordinates
    QPointF convertPointToSuperlayer(const QPointF& p) const;
    QPointF convertPointFromSuperlayer(const QPointF& p) const;
    // A point of `layer` (null: the coordinates of the root's host, the root's superlayer space)
    // in this layer's coordinates. Both layers must be in one tree.
    QPointF convertPointFromLayer(const QPointF& p, const Layer* layer) const;
    QPointF convertPointToLayer(const QPointF& p, const Layer* layer) const;
    // Minimum edges inside, maximum edges outside.
    bool containsPoint(const QPointF& p) const;
    // The deepest visible layer under a point of the superlayer's coordinates; null when none.
    Layer* hitTest(const QPointF& pointInSuperlayer);

    // --- Constraints and layout
    QList<LayerConstraint> constraints() const { return constraints_; }
    void setConstraints(const QList<LayerConstraint>& constraints);
    void addConstraint(const LayerConstraint& constraint);
    // Places the sublayers that have constraints, then lays out the sublayers in turn.
    // Hosting views run it before drawing; callers that read frames run it themselves.
    virtual void layoutSublayers();

    // --- Key-value storage and actions
    QVariant valueForKey(const QString& key) const { return values_.value(key); }
    void setValueForKey(const QString& key, const QVariant& value) { values_.insert(key, value); }
    // An object that the layer keeps for others (by key); the layer owns it.
    std::shared_ptr<void> attachment(const QString& key) const { return attachments_.value(key); }
    void setAttachment(const QString& key, std::shared_ptr<void> object) { attachments_.insert(key, std::move(object)); }
    // Per property name; an invalid value stands for the null action (change without animation).
    QVariantMap actions() const { return actions_; }
    void setActions(const QVariantMap& actions) { actions_ = actions; }

    // --- Drawing
    // Draws the layer and its sublayers into a painter in the superlayer's (y-up) coordinates.
    void render(QPainter& painter);
    // The layer's own drawing over its background, in its own coordinates; subclasses override.
    virtual void drawInContext(QPainter& painter);
    // Asks the hosting view, if any, to redraw (the setters call it when a value changes).
    void update();

    // The monitor lock of this layer object (recursive); safeSublayers() holds it.
    std::recursive_mutex& monitor() const { return monitor_; }

private:
    friend class LayerHostView;
    // Stores a look property; a redraw only when it changed.
    template <typename T> void setAndUpdate(T& field, const T& value)
    {
        if (field == value)
            return;
        field = value;
        update();
    }
    QTransform toSuperlayerTransform() const;
    void renderContent(QPainter& painter);
    void renderWithShadow(QPainter& painter);
    QRectF subtreeBounds() const;

    QString name_;
    QRectF bounds_;
    QPointF position_;
    QPointF anchorPoint_{0.5, 0.5};
    QMatrix4x4 transform_;
    QColor backgroundColor_;
    QColor borderColor_ = Qt::black;
    double borderWidth_ = 0;
    double cornerRadius_ = 0;
    float opacity_ = 1.0f;
    bool hidden_ = false;
    bool masksToBounds_ = false;
    QImage contents_;
    QColor shadowColor_ = Qt::black;
    float shadowOpacity_ = 0;
    double shadowRadius_ = 3;
    QSizeF shadowOffset_{0, -3};
    QList<LayerConstraint> constraints_;
    QVariantMap values_;
    QHash<QString, std::shared_ptr<void>> attachments_;
    QVariantMap actions_;

    Layer* superlayer_ = nullptr;
    LayerHostView* host_ = nullptr;
    QList<std::shared_ptr<Layer>> sublayers_;
    mutable std::recursive_mutex monitor_;
};

// The platform's point-in-rectangle test: minimum edges inside, maximum edges outside.
bool NSPointInRect(const QPointF& p, const QRectF& r);
// Draws an image the right way up into a y-up painter.
void drawImageUpright(QPainter& painter, const QRectF& target, const QImage& image);

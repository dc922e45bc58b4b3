/*
 * Evaluates a small part of XPath on an XML document and returns the text of the first node found.
 * The bytes become a tree of nodes; the evaluator then reads the expression from left to right,
 * each step replacing the current node set by the nodes it reaches. Its parsing methods share one
 * read position, and each must leave it just behind what it has read. Errors of both parts travel
 * as EvalError and become a VMRException at the public function.
 */
#include "NSXMLDocument+Additions.h"

#include "Format.h"
#include "VMRException.h"

#include <QXmlStreamReader>

#include <algorithm>
#include <memory>
#include <vector>

namespace NSXMLDocumentAdditions {

namespace {

// A node owns its children and attributes, while the parent pointer only looks back. Node sets
// hold raw pointers, so the document node must outlive them.
struct Node {
    enum Kind { Document, Element, Attribute, Text } kind = Document;
    QString name;
    QString value;
    Node* parent = nullptr;
    std::vector<std::unique_ptr<Node>> children;
    std::vector<std::unique_ptr<Node>> attributes;

    Node* add(std::vector<std::unique_ptr<Node>>& list, Kind k, const QString& n, const QString& v)
    {
        auto node = std::make_unique<Node>();
        node->kind = k;
        node->name = n;
        node->value = v;
        // Attributes get a parent too, so ".." leads from an attribute to its element.
        node->parent = this;
        // Only the owning pointer moves into the list; the node keeps its address when the list
        // grows, so the returned pointer stays good.
        list.push_back(std::move(node));
        return list.back().get();
    }
};

struct EvalError {
    QString text;
};

QString stringValue(const Node* n)
{
    if (n->kind == Node::Attribute || n->kind == Node::Text)
        return n->value;
    // An element's value joins the text of all its descendants in document order, without
    // attributes: <a>x<b>y</b></a> gives "xy".
    QString s;
    for (const auto& c : n->children)
        s += stringValue(c.get());
    return s;
}

std::unique_ptr<Node> parse(const QByteArray& data)
{
    auto doc = std::make_unique<Node>();
    QXmlStreamReader reader(data);
    // The innermost open element, or the document node outside the root. A start tag goes down one
    // level and an end tag back up.
    Node* current = doc.get();
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartElement: {
            // Names keep their prefix as written, so an expression must use the document's own
            // prefixes.
            Node* e = current->add(current->children, Node::Element, reader.qualifiedName().toString(), {});
            for (const auto& a : reader.attributes())
                e->add(e->attributes, Node::Attribute, a.qualifiedName().toString(), a.value().toString());
            current = e;
            break;
        }
        case QXmlStreamReader::EndElement:
            current = current->parent;
            break;
        case QXmlStreamReader::Characters:
            // Text of white space alone is dropped, so indentation makes no nodes and <a> </a> has
            // an empty value.
            if (!reader.isWhitespace() && current != doc.get())
                current->add(current->children, Node::Text, {}, reader.text().toString());
            break;
        default:
            break;
        }
    }
    // The loop also ends on an error, so only this check tells a whole document from a broken one.
    if (reader.hasError())
        throw EvalError{reader.errorString()};
    return doc;
}

void descendantsOrSelf(Node* n, std::vector<Node*>& out)
{
    // The node comes before its children, which gives document order. Attributes are not listed.
    out.push_back(n);
    for (const auto& c : n->children)
        descendantsOrSelf(c.get(), out);
}

// Holds the expression and the read position. The position is not set back, so an object serves
// for one run().
class Evaluator {
public:
    explicit Evaluator(const QString& expr) : s_(expr) {}

    std::vector<Node*> run(Node* document, Node* context)
    {
        skipSpace();
        std::vector<Node*> set;
        // The longer token is tried first, since "//" also begins with "/". It starts from every
        // node, so that the following child test finds matches at any depth; "/" starts from the
        // document node, and a plain name from the root element. For a root <a>, both "/a/b" and
        // "b" find its child b.
        if (peek(QStringLiteral("//"))) {
            pos_ += 2;
            descendantsOrSelf(document, set);
        } else if (peek(QStringLiteral("/"))) {
            ++pos_;
            set = {document};
            skipSpace();
            if (atEnd())
                return set;
        } else {
            set = {context};
        }
        for (;;) {
            set = step(set);
            skipSpace();
            if (atEnd())
                return set;
            if (peek(QStringLiteral("//"))) {
                pos_ += 2;
                std::vector<Node*> all;
                for (Node* n : set)
                    descendantsOrSelf(n, all);
                // One node of the set may lie inside another, so descendants can turn up twice.
                set = unique(all);
            } else if (peek(QStringLiteral("/"))) {
                ++pos_;
            } else {
                fail(QStringLiteral("unexpected '%1'").arg(s_.mid(pos_, 1)));
            }
        }
    }

private:
    enum class Axis { Child, Attribute, Self, Parent };
    struct Test {
        Axis axis = Axis::Child;
        QString name; // "*" for any
        bool text = false, anyNode = false;
    };

    [[noreturn]] void fail(const QString& why) const { throw EvalError{why}; }
    bool atEnd() const { return pos_ >= s_.size(); }
    // Past the end mid() gives an empty text, so no token matches there.
    bool peek(const QString& t) const { return s_.mid(pos_, t.size()) == t; }
    void skipSpace()
    {
        while (!atEnd() && s_.at(pos_).isSpace())
            ++pos_;
    }

    // Keeps the first occurrence and the order, on which the choice of the first result depends.
    // The linear search makes the cost grow with the square of the set.
    static std::vector<Node*> unique(const std::vector<Node*>& in)
    {
        std::vector<Node*> out;
        for (Node* n : in)
            if (std::find(out.begin(), out.end(), n) == out.end())
                out.push_back(n);
        return out;
    }

    QString name()
    {
        const qsizetype start = pos_;
        while (!atEnd()) {
            // A colon counts as part of a name, so "x:item" is one name. Reading stops at "(",
            // which test() looks at next.
            const QChar c = s_.at(pos_);
            if (!(c.isLetterOrNumber() || c == u'_' || c == u'-' || c == u'.' || c == u':'))
                break;
            ++pos_;
        }
        if (pos_ == start)
            fail(QStringLiteral("a name is missing at %1").arg(start));
        return s_.mid(start, pos_ - start);
    }

    Test test()
    {
        skipSpace();
        Test t;
        // ".." must be tried before ".", which would match its first half.
        if (peek(QStringLiteral(".."))) {
            pos_ += 2;
            t.axis = Axis::Parent;
            return t;
        }
        if (peek(QStringLiteral("."))) {
            ++pos_;
            t.axis = Axis::Self;
            return t;
        }
        if (peek(QStringLiteral("@"))) {
            ++pos_;
            t.axis = Axis::Attribute;
        }
        if (peek(QStringLiteral("*"))) {
            ++pos_;
            t.name = QStringLiteral("*");
            return t;
        }
        t.name = name();
        // Only text() and node() exist as node tests, and not behind "@".
        if (t.axis == Axis::Child && peek(QStringLiteral("()"))) {
            pos_ += 2;
            if (t.name == QLatin1String("text"))
                t.text = true;
            else if (t.name == QLatin1String("node"))
                t.anyNode = true;
            else
                fail(QStringLiteral("the function %1() is not known").arg(t.name));
        }
        return t;
    }

    static std::vector<Node*> apply(const Test& t, Node* n)
    {
        std::vector<Node*> out;
        switch (t.axis) {
        case Axis::Self:
            out.push_back(n);
            break;
        case Axis::Parent:
            if (n->parent)
                out.push_back(n->parent);
            break;
        case Axis::Attribute:
            for (const auto& a : n->attributes)
                if (t.name == QLatin1String("*") || a->name == t.name)
                    out.push_back(a.get());
            break;
        case Axis::Child:
            for (const auto& c : n->children) {
                // "*" takes elements only, and node() takes text as well.
                if (t.anyNode || (t.text && c->kind == Node::Text) ||
                    (!t.text && c->kind == Node::Element && (t.name == QLatin1String("*") || c->name == t.name)))
                    out.push_back(c.get());
            }
            break;
        }
        return out;
    }

    QString literal()
    {
        // The caller has made sure that a quote stands here. There is no escape, so a value
        // holding one kind of quote must stand in the other kind.
        const QChar quote = s_.at(pos_);
        const qsizetype end = s_.indexOf(quote, pos_ + 1);
        if (end < 0)
            fail(QStringLiteral("a string is not closed"));
        const QString v = s_.mid(pos_ + 1, end - pos_ - 1);
        pos_ = end + 1;
        return v;
    }

    // Applies one "[...]" to the candidates of one context node.
    std::vector<Node*> predicate(const std::vector<Node*>& in)
    {
        ++pos_; // '['
        skipSpace();
        std::vector<Node*> out;
        if (!atEnd() && s_.at(pos_).isDigit()) {
            const qsizetype start = pos_;
            while (!atEnd() && s_.at(pos_).isDigit())
                ++pos_;
            // Positions count from 1: [2] picks in[1]. 0, a position past the end, or a number too
            // large to convert (which reads as 0) picks nothing and is no error.
            const qsizetype index = s_.mid(start, pos_ - start).toLongLong();
            if (index >= 1 && index <= qsizetype(in.size()))
                out.push_back(in[size_t(index - 1)]);
        } else if (peek(QStringLiteral("last()"))) {
            pos_ += 6;
            if (!in.empty())
                out.push_back(in.back());
        } else {
            const Test t = test();
            skipSpace();
            bool compare = false;
            QString wanted;
            if (peek(QStringLiteral("="))) {
                ++pos_;
                skipSpace();
                if (atEnd() || (s_.at(pos_) != u'\'' && s_.at(pos_) != u'"'))
                    fail(QStringLiteral("a quoted value must follow '='"));
                wanted = literal();
                compare = true;
            }
            // Without a comparison it is enough that the test finds something; with one, any
            // single match will do. [@id='7'] keeps the nodes whose id attribute is 7.
            for (Node* n : in) {
                const auto found = apply(t, n);
                const bool keep = compare ? std::any_of(found.begin(), found.end(),
                                                        [&](Node* f) { return stringValue(f) == wanted; })
                                          : !found.empty();
                if (keep)
                    out.push_back(n);
            }
        }
        skipSpace();
        if (!peek(QStringLiteral("]")))
            fail(QStringLiteral("']' is missing"));
        ++pos_;
        return out;
    }

    std::vector<Node*> step(const std::vector<Node*>& context)
    {
        const Test t = test();
        const qsizetype predicatesAt = pos_;
        std::vector<Node*> result;
        bool parsed = false;
        qsizetype after = pos_;
        for (Node* n : context) {
            // The predicates are read again for each context node, because positions count within
            // that node's own candidates: "a/b[1]" gives the first b of every a. Several
            // predicates work in turn, each on what the one before has left.
            pos_ = predicatesAt;
            std::vector<Node*> candidates = apply(t, n);
            skipSpace();
            while (peek(QStringLiteral("["))) {
                candidates = predicate(candidates);
                skipSpace();
            }
            after = pos_;
            parsed = true;
            result.insert(result.end(), candidates.begin(), candidates.end());
        }
        if (!parsed) {
            // No context: still read the predicates, so that errors are reported.
            std::vector<Node*> none;
            skipSpace();
            while (peek(QStringLiteral("["))) {
                predicate(none);
                skipSpace();
            }
            after = pos_;
        }
        pos_ = after;
        // Different context nodes can reach the same node, as siblings do with "..".
        return unique(result);
    }

    QString s_;
    qsizetype pos_ = 0;
};

} // namespace

QVariant valueForNodeWithName(const QByteArray& document, const QString& expression)
{
    try {
        const auto doc = parse(document);
        Node* root = nullptr;
        for (const auto& c : doc->children)
            if (c->kind == Node::Element)
                root = c.get();
        if (!root)
            throw EvalError{QStringLiteral("the document has no root element")};
        Evaluator e(expression);
        const auto found = e.run(doc.get(), root);
        // No match gives an invalid value, while a node found without text gives an empty string.
        if (found.empty())
            return {};
        // The text is built while the tree still lives; the nodes go with doc when this block
        // ends.
        return stringValue(found.front());
    } catch (const EvalError& err) {
        throw VMRException(QStringLiteral("Error"),
                           stringWithFormat("Cannot return value from XML with xpath: %@, error: %@", expression, err.text));
    }
}

} // namespace NSXMLDocumentAdditions

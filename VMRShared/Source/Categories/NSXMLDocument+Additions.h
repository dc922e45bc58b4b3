#pragma once
// Reading one value out of an XML document by a path expression, with the root element as the
// context. The expressions are the XPath location paths that the product uses: steps separated
// by "/" or "//" (a leading "/" starts at the document), name tests ("name", "*"), "@name",
// "@*", "text()", "node()", ".", "..", and predicates of a position ("[2]", "[last()]"), of a
// child or attribute's presence ("[name]", "[@id]") or of its value ("[@id='7']",
// "[name=\"x\"]"). Pure functions, thread-safe.

#include <QByteArray>
#include <QString>
#include <QVariant>

namespace NSXMLDocumentAdditions {

// The string value of the first node found (an element's text, an attribute's value); an invalid
// QVariant when nothing is found. Throws VMRException "Error" ("Cannot return value from XML with
// xpath: %@, error: %@") when the document does not parse or the expression is not understood.
QVariant valueForNodeWithName(const QByteArray& document, const QString& expression);

} // namespace NSXMLDocumentAdditions

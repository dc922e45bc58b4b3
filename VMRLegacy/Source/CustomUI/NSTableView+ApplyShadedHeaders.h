#pragma once
// Switches a table to shaded column headers, with a matching piece above its vertical scroller.
// Main thread.

class QTableView;

namespace NSTableViewApplyShadedHeaders {

void applyShadedHeaders(QTableView& table);

} // namespace NSTableViewApplyShadedHeaders

#pragma once
// Log lines (verbose level of the media library) describing an atom container: its whole tree,
// and the frame geometry atoms of a compression-settings container. Nothing is returned; with
// the module's verbose level off nothing is visible. Thread-safe for distinct containers.

#include "AtomContainer.h"

namespace NSObjectQTAtomContainer {

// The tree from the root.
void showQTAtomContainer(const AtomContainer& container);
// The children of parent and their subtrees, indented by `indent` blanks (at least one), four
// more per level.
void showQTAtomContainerChildren(const AtomContainer& container, AtomContainer::Ref parent, int indent);
// Width, height, clean aperture, pixel aspect, scaling mode and the encode flags.
void describeContainer(const AtomContainer& container);

} // namespace NSObjectQTAtomContainer

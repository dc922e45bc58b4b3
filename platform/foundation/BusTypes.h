#pragma once

// Qt numbers its bus types (variants, object paths, signatures, ...) on first use. A bus
// connection's own thread and the thread that reads a reply may both be first: one of them then
// warns of an "invalid type" and can fail to read the argument. Registering every bus type once,
// before the first connection is made, leaves nothing to race for.
namespace BusTypes {
void registerBeforeFirstConnection();
}

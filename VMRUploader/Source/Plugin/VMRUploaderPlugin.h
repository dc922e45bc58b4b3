#pragma once
// The framework's entry-point table (see VMRUploaderEntryPoints.h), for the framework's own tests;
// a loading program resolves the exported VMRUploaderEntryPoints instead.

#include "VMRUploaderEntryPoints.h"

namespace VMRUploaderPlugin {
VMRUploaderPluginTable* table();
}

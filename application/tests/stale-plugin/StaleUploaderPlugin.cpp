// The hosting plug-in as a build of the program from before the media items' movieReplacedAt
// made it, for the program tests that find it in place of the build's own: its table begins as
// every version's does (the destructor, then version()) and answers version 3. It has nothing
// past version(): a loader that called on would crash.

namespace {

class StaleTable {
public:
    virtual ~StaleTable() = default;
    virtual int version() const { return 3; }
};

} // namespace

extern "C" __attribute__((visibility("default"))) void* VMRUploaderEntryPoints()
{
    static StaleTable table;
    return &table;
}

// jemalloc's settings, read by jemalloc when the process starts (MALLOC_CONF in the environment
// still adds to them). Linked into the program only when it allocates through jemalloc.
//
// Without a background thread jemalloc returns freed pages to the system only while the arena that
// freed them keeps allocating: after a burst of requests with megabyte-sized bodies and keys, idle
// arenas kept hundreds of megabytes resident for good. The background thread purges them on time.
// Allocations of a megabyte and more (such bodies, keys and the texts made of them) come from a
// dedicated arena that returns their pages at once: kept for reuse, the pages of such a burst more
// than doubled the peak. A short decay does the same, later, for the rest; pages of the usual small
// allocations are reused long before it matters.
extern "C" {
// NOLINTNEXTLINE: the name and type jemalloc looks for.
extern const char* malloc_conf;
const char* malloc_conf = "background_thread:true,oversize_threshold:1048576,dirty_decay_ms:1000,muzzy_decay_ms:0";
}

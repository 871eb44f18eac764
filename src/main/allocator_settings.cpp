// jemalloc's settings, read by jemalloc when the process starts (MALLOC_CONF in the environment
// still adds to them). Linked into the program only when it allocates through jemalloc.
//
// Without a background thread jemalloc returns freed pages to the system only while the arena that
// freed them keeps allocating: after a burst of requests with megabyte-sized bodies and keys, idle
// arenas kept hundreds of megabytes resident for good. The background thread purges them on time.
// Allocations of 128 KiB and more come from a dedicated arena that returns their pages at once.
// Megabyte-sized bodies, keys and the texts made of them were the first reason: kept for reuse,
// the pages of such a burst more than doubled the peak. Large flags are the second: bursts of
// upserts of 64 KiB flags free blocks between 128 KiB and a megabyte, which in the thread arenas
// stayed resident for the whole decay, so that a relay taking such bursts held three times what it
// keeps; returned at once, they cost the relay no measurable CPU. A short decay does the same,
// later, for the rest; pages of the usual small allocations are reused long before it matters.
extern "C" {
// NOLINTNEXTLINE: the name and type jemalloc looks for.
extern const char* malloc_conf;
const char* malloc_conf = "background_thread:true,oversize_threshold:131072,dirty_decay_ms:1000,muzzy_decay_ms:0";
}

// The allocator's settings for the service, which jemalloc reads at start;
// MALLOC_CONF in the environment still overrides them.
//
// A thread of the allocator's own gives freed memory back to the system
// once its decay time has passed. Without it that happens only while the
// service allocates: once thousands of connections have gone idle, the
// pages their requests took would stay resident for as long as the service
// then stayed quiet.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "background_thread:true";
}

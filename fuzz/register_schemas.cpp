// For targets that read schema messages: the registry is filled before the
// first input, as the service fills it at start.
#include "schema/registry.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    nodra::schema::register_schemas();
    return 0;
}

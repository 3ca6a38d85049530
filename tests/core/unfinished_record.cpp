// Compiled, never linked, by the tests in CMakeLists.txt: a record that is
// started, or given a field, and then dropped is written nowhere, so the
// compiler must point it out. FINISHED is the use that must pass quietly.
#include "core/log.h"

void log_something() {
#if defined(STARTED)
    nodra::log::info();
#elif defined(GIVEN_A_FIELD)
    nodra::log::error().str("key", "value");
#elif defined(FINISHED)
    nodra::log::info().str("key", "value").msg("done");
#endif
}

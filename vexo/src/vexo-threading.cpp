// The process-wide critical section: one non-recursive mutex, never held
// together with another lock.
#include "vexo-impl.h"

#include <mutex>

static std::mutex vexo_critical_section_mutex;

void vexo_critical_section_start(void) {
    vexo_critical_section_mutex.lock();
}

void vexo_critical_section_end(void) {
    vexo_critical_section_mutex.unlock();
}

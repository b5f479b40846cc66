/*
 * Lifts the soft descriptor limit to the hard one, leaving it alone on failure.
 */
#include "Limits.h"

#include <sys/resource.h>

void raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

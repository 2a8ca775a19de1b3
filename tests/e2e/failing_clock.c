/* A preload for the end-to-end tests: every clock_nanosleep fails at once
 * with EINVAL, as under a sandbox that refuses the call or a preload that
 * fakes time. */
#include <errno.h>
#include <time.h>

int clock_nanosleep(clockid_t clock, int flags, const struct timespec *request, struct timespec *remain)
{
    (void)clock;
    (void)flags;
    (void)request;
    (void)remain;
    return EINVAL;
}

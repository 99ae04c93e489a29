/* Whether this processor runs find_avx2, as glibc's loader has learned at
   start-up: it asked the processor already and keeps the answers, and a cpuid
   of our own at every start is a trap to the hypervisor on a virtual machine,
   which a run over a small source pays for in full. In C, because glibc's
   header is written for C. Built for every processor, so that the compiler's
   target alone decides, as it does for the searches. */
#if defined(__x86_64__)
#include <sys/platform/x86.h>
#endif

int cpu_runs_avx2(void)
{
#if defined(__x86_64__)
    return CPU_FEATURE_ACTIVE(AVX2) && CPU_FEATURE_ACTIVE(POPCNT) && CPU_FEATURE_ACTIVE(BMI1);
#else
    return 0;
#endif
}

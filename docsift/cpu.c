/* Whether this processor runs find_avx2, as glibc's loader has learned at
   start-up: it asked the processor already and keeps the answers, and a cpuid
   of our own at every start is a trap to the hypervisor on a virtual machine,
   which a run over a small source pays for in full. In C, because glibc's
   header is written for C. */
#include <sys/platform/x86.h>

int cpu_runs_avx2(void)
{
    return CPU_FEATURE_ACTIVE(AVX2) && CPU_FEATURE_ACTIVE(POPCNT) && CPU_FEATURE_ACTIVE(BMI1);
}

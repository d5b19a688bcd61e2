// A program of someone else's, with both headers, built with the C++
// standard it chooses (CONSUMER_STANDARD: 11 for C++11, and so on), which
// must be the one in force.  Both archives are linked.  It says the
// version the headers give.
#include <camkit/camfile.h>
#include <camkit/camlink.h>
#include <cstdio>
#include <cstdlib>

#if CONSUMER_STANDARD >= 23
static_assert(__cplusplus > 202002L, "the program's standard is not in force");
#else
static_assert(__cplusplus / 100 % 100 == CONSUMER_STANDARD,
              "the program's standard is not in force");
#endif

// The hook the link library calls.
void link_fail(int status)
{
    exit(status);
}

int main()
{
    const unsigned char two[] = {1, 2};
    printf("camkit %s (%d.%d.%d), get_be16 %u, byte_sum %u\n", CAMKIT_VERSION, CAMKIT_VERSION_MAJOR,
           CAMKIT_VERSION_MINOR, CAMKIT_VERSION_PATCH, get_be16(two),
           static_cast<unsigned>(byte_sum(two, 2)));
}

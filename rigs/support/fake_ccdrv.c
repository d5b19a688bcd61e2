/* A stand-in for the C compiler driver: records the words it was started
 * with (NUL-separated, argv[0] first) in the file named by FAKE_CCDRV_RECORD,
 * if set, and exits with FAKE_CCDRV_STATUS (default 0). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv)
{
    const char *record = getenv("FAKE_CCDRV_RECORD");
    if (record != NULL && *record != '\0') {
        FILE *f = fopen(record, "wb");
        if (f == NULL)
            return 126;
        for (int i = 0; i < argc; i++)
            fwrite(argv[i], 1, strlen(argv[i]) + 1, f);
        if (fclose(f) != 0)
            return 126;
    }
    const char *status = getenv("FAKE_CCDRV_STATUS");
    return status ? atoi(status) : 0;
}

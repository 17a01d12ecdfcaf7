/* The public header is C: it compiles as C11 on its own and a C program
 * links against the shared library. */
#include <vexoip/Hxapi.h>

#include <stdio.h>
#include <string.h>

int main(void)
{
    char version[16] = {0};
    _PointerData record;
    memset(&record, 0, sizeof record);
    record.type = PointerDataXY;
    if (HxApiGetApiVersion(version) != 1 || strlen(version) != 10) {
        puts("HxApiGetApiVersion failed");
        return 1;
    }
    printf("version %s, record of %u bytes\n", version, (unsigned)sizeof record);
    return sizeof record == 80 ? 0 : 1;
}

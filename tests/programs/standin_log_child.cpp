// Logs a few entries through the default sink (QZ_LOG_FILE names the file).
#include "QZPlatform.h"

int main()
{
    Log(LOG_ERROR, "%s %d", "\xB4\xED\xCE\xF3", 7);
    Log(LOG_DEBUG, "wide %ls", QZW("\U0001F600"));
    Log(LOG_WARNING, "name %s\tend", "a\r\nb");
    return 0;
}

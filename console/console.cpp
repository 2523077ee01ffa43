// STUB: to be replaced by the console work.
#include "console/console.h"
#include <cstdio>
namespace qorval {
Console* con = nullptr;
void vcprintf(const char* fmt, std::va_list ap) {
    char buf[1024];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    if (con) con->cputs(buf);
}
void cprintf(const char* fmt, ...) {
    std::va_list ap;
    va_start(ap, fmt);
    vcprintf(fmt, ap);
    va_end(ap);
}
void cputs_radio(std::string_view bytes) { if (con) con->cputs(bytes); }
void console_restore() { if (con) con->restore(); }
}  // namespace qorval

// STUB: to be replaced by the FTL0 work.
#include "ftl0/response.h"
namespace qorval {
void HandleResponse() {}
void PrintError(std::uint8_t) {}
const char* error_text(std::uint8_t) { return ""; }
}  // namespace qorval

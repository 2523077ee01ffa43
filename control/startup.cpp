// STUB: to be replaced by the start-up work.
#include "control/startup.h"
namespace qorval {
std::FILE* startup_out = nullptr;
int qorval_main(int, char**, Platform&) { return 0; }
}  // namespace qorval

// STUB: to be replaced by the FTL0 work.
#include "ftl0/upload.h"
namespace qorval {
UlState ul_state = ul_uninit;
char pul = ' ';
SearchRecord c_file;
std::FILE* stream = nullptr;
std::int16_t zfree = 512;
std::int32_t timeout_zf = 0;
std::uint32_t total_bytes = 0;
std::int64_t start = 0;
std::int64_t stop = 0;
void upload_reset() {}
int StartUpload() { return 0; }
void UploadStep() {}
void PrtNbrBytes() {}
std::uint32_t continue_number(const char*) { return 0; }
}  // namespace qorval

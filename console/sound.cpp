// STUB: to be replaced by the console work.
#include "console/sound.h"
namespace qorval {
Speaker* speaker = nullptr;
std::vector<Tone> cricket_tones(int) { return {}; }
std::vector<Tone> rise_fall_tones(int) { return {}; }
std::vector<Tone> zone_tones(int) { return {}; }
std::uint32_t tones_length_ms(const std::vector<Tone>&) { return 0; }
void cricket(int) {}
void rise_fall(int) {}
void zone(int) {}
}  // namespace qorval

// SPDX-License-Identifier: MIT
#include "sim/kiss_world.h"

namespace qorval::sim {

// Fails with the refusal text while one is set; an empty text allows connecting.
bool KissWorld::open(std::string& detail) {
    if (!refused_.empty()) {
        detail = refused_;
        return false;
    }
    connect();
    return true;
}

}  // namespace qorval::sim
